#include "shell/native_language.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"

namespace oxae {
namespace {

enum class language { unset, english, indonesian };
std::atomic<language> current{language::unset};

struct phrase {
  std::string_view indonesian;
  std::string_view english;
};

constexpr std::array<phrase, 47> phraseTable{{
    {"Buka Ombrix", "Open Ombrix"},
    {"Buka Corvane", "Open Corvane"},
    {"Berbagi Berkas", "File Sharing"},
    {"Tentang Oxae-bridge", "About Oxae-bridge"},
    {"Tutup Oxae-bridge", "Quit Oxae-bridge"},
    {"Ombrix dan Corvane dalam satu penghubung.", "Ombrix and Corvane in one bridge."},
    {"Aplikasi HP, desktop, berkas, dan terminal ADB.", "Phone apps, desktop, files, and ADB terminal."},
    {"Oxae-bridge berjalan di latar.", "Oxae-bridge runs in the background."},
    {"Menutup browser tidak menghentikan penghubung.", "Closing your browser does not stop the bridge."},
    {"Untuk berhenti, pilih Tutup Oxae-bridge di tray.", "To stop, select Quit Oxae-bridge in the tray."},
    {"Lokasi log:", "Log Location:"},
    {"Dikembangkan oleh", "Developed by"},
    {"Corvane (Konfirmasi ", "Corvane (Confirmation "},
    {"Permintaan akses dari ", "Access request from "},
    {"Izinkan perangkat ini melihat layar, mendengar audio, dan mengendalikan Windows? Setujui hanya perangkat yang Anda kenal.", "Allow this device to view your screen, hear audio, and control Windows? Approve only devices you recognize."},
    {"Hentikan berbagi mencabut akses.", "Stopping sharing revokes access."},
    {"Corvane (Izin situs ", "Corvane (Website Permission "},
    {"Izinkan situs resmi Corvane mengendalikan Mulai Berbagi dan Berhenti Berbagi pada PC ini?", "Allow the official Corvane website to start and stop sharing on this PC?"},
    {"Setiap permintaan koneksi dari HP tetap memerlukan persetujuan Anda di PC.", "Every connection request still requires your approval on the PC."},
    {" (Izin Ombrix)", " (Ombrix Permission)"},
    {"LOCALAPPDATA tidak tersedia.", "LOCALAPPDATA is unavailable."},
    {"Pemasangan Oxae-bridge gagal: ", "Oxae-bridge installation failed: "},
    {"Registrasi tautan gagal: ", "Protocol registration failed: "},
    {"Kunci startup Oxae-bridge gagal.", "Could not acquire the Oxae-bridge startup lock."},
    {"Penghubung versi lain masih aktif atau belum siap. Tutup penghubung lama melalui tray, lalu jalankan Oxae-bridge terbaru.", "Another bridge version is running or not ready. Quit the old bridge from its tray, then run the latest Oxae-bridge."},
    {"Ombrix belum siap. Coba kembali melalui ikon tray.", "Ombrix is not ready. Try again from the tray icon."},
    {"Penghubung sedang sibuk atau menutup. Coba kembali.", "The bridge is busy or closing. Try again."},
    {"Ikon tray gagal dibuat. Penghubung dihentikan.", "Could not create the tray icon. The bridge has stopped."},
    {"Ikon tray tidak tersedia; penghubung dihentikan.", "The tray icon is unavailable; the bridge has stopped."},
    {"Argumen Oxae-bridge tidak dikenal", "Unknown Oxae-bridge argument"},
    {"Tautan Corvane tidak valid", "Invalid Corvane link"},
    {"Tautan Oxae-bridge tidak dikenal", "Unknown Oxae-bridge link"},
    {"Tautan Ombrix tidak valid", "Invalid Ombrix link"},
    {"Aksi Ombrix tidak dikenal", "Unknown Ombrix action"},
    {"Parameter tautan tidak valid", "Invalid link parameters"},
    {"Asal website atau kode sambungan tidak valid", "Invalid website origin or connection code"},
    {"Izinkan website berikut memakai Ombrix untuk aplikasi HP, berbagi berkas PC/HP, dan sesi kendali desktop yang Anda mulai?", "Allow this website to use Ombrix for phone apps, PC/phone file sharing, and desktop control sessions you start?"},
    {"Izinkan hanya website Ombrix milik Anda. Tidak perlu menyalin kode. Izin website disimpan pada PC ini.", "Allow only your own Ombrix website. No code needs to be copied. Website permission is saved on this PC."},
    {"Izin website dibatalkan", "Website permission was cancelled"},
    {"Fitur aplikasi Android lokal memerlukan Android Platform-Tools (ADB) resmi Google. Mirror Desktop melalui internet dapat berjalan tanpa ADB.", "Local Android apps require official Google Android Platform-Tools (ADB). Internet desktop mirroring can run without ADB."},
    {"Baca lisensi Android SDK:", "Read the Android SDK License:"},
    {"Setujui lisensi dan unduh Platform-Tools untuk PC ini? Pilih Tidak untuk melanjutkan hanya dengan Mirror Desktop melalui internet.", "Accept the license and download Platform-Tools for this PC? Select No to continue with internet desktop mirroring only."},
    {"Komponen ADB tidak lengkap: ", "ADB components are incomplete: "},
    {"Port Ombrix 8766 sedang digunakan. Tutup Ombrix lama melalui tray lalu jalankan Oxae-bridge kembali.", "Ombrix port 8766 is in use. Quit the old Ombrix from its tray, then run Oxae-bridge again."},
    {"Ombrix berhenti saat mulai. Log kesalahan: ", "Ombrix stopped during startup. Error log: "},
    {"Ombrix belum siap (versi ", "Ombrix is not ready (version "},
    {"). Log kesalahan: ", "). Error log: "},
}};

// Longest phrase first, so the first match at a position is the longest one there.
const std::vector<phrase>& replacer() {
  static const std::vector<phrase> sorted = [] {
    std::vector<phrase> out(phraseTable.begin(), phraseTable.end());
    std::ranges::stable_sort(out, [](const phrase& a, const phrase& b) { return a.indonesian.size() > b.indonesian.size(); });
    return out;
  }();
  return sorted;
}

std::filesystem::path languageFile() { return localAppData() / "Oxa-bridge" / "language.json"; }

}  // namespace

void loadNativeLanguage() {
  replacer();
  auto text = readFileLimited(languageFile(), 4096);
  if (!text) return;
  auto parsed = parseJSON(*text);
  if (!parsed || !parsed->is_string()) return;
  auto code = parsed->get<std::string>();
  if (code == "id") current = language::indonesian;
  if (code == "en") current = language::english;
}

status saveNativeLanguage(const std::string& code) {
  if (code != "id" && code != "en") return fail("invalid argument");
  if (auto written = writeFileAtomic(languageFile(), writeJSON(json(code))); !written) return written;
  current = code == "id" ? language::indonesian : language::english;
  return {};
}

std::string nativeLanguage() { return current.load() == language::indonesian ? "id" : "en"; }

std::string nativeText(std::string_view text) {
  if (current.load() == language::indonesian) return std::string(text);
  const auto& phrases = replacer();
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    auto match = std::ranges::find_if(phrases, [&](const phrase& p) { return rest.starts_with(p.indonesian); });
    if (match == phrases.end()) {
      out.push_back(text[i++]);
      continue;
    }
    out.append(match->english);
    i += match->indonesian.size();
  }
  return out;
}

}  // namespace oxae
