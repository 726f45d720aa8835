#include "shell/status_dialog.h"

#include <initializer_list>
#include <string_view>

#include "shell/native_language.h"
#include "shell/utf16.h"

namespace oxae {
namespace {

constexpr std::string_view versionLine = "Oxae-bridge 1.0-rc20";
constexpr std::string_view developerName = "Oxae \u2013 Digital Application";

std::string translatedLines(std::initializer_list<std::string_view> lines, std::string_view separator) {
  std::string out;
  for (auto line : lines) {
    if (!out.empty()) out.append(separator);
    out.append(nativeText(line));
  }
  return out;
}

std::string purposeText(std::string_view separator) {
  return translatedLines({"Ombrix dan Corvane dalam satu penghubung.", "Aplikasi HP, desktop, berkas, dan terminal ADB."},
                         separator);
}

std::string backgroundText(std::string_view separator) {
  return translatedLines({"Oxae-bridge berjalan di latar.", "Menutup browser tidak menghentikan penghubung.",
                          "Untuk berhenti, pilih Tutup Oxae-bridge di tray."},
                         separator);
}

std::string developerText(std::string_view separator) {
  return nativeText("Dikembangkan oleh") + std::string(separator) + std::string(developerName);
}

class templateWriter {
 public:
  void u16(std::uint16_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value & 0xFFFF));
    u16(static_cast<std::uint16_t>(value >> 16));
  }
  void i16(std::int16_t value) { u16(static_cast<std::uint16_t>(value)); }
  void text(std::string_view utf8) {
    for (char16_t unit : utf16(utf8)) u16(unit);
    u16(0);
  }
  void alignTo4() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

constexpr std::uint32_t childVisible = 0x50000000;  // WS_CHILD | WS_VISIBLE
constexpr std::uint16_t buttonClass = 0x0080, editClass = 0x0081, staticClass = 0x0082;

struct dialogItem {
  std::uint16_t id;
  std::uint16_t atom;
  std::int16_t x, y, cx, cy;
  std::uint32_t style;
  std::string text;
};

}  // namespace

std::vector<std::uint8_t> statusDialogTemplate(const std::string& logPath) {
  constexpr std::string_view crlf = "\r\n";
  const dialogItem items[] = {
      {aboutIconItem, staticClass, 12, 12, 20, 20, 0x3, ""},
      {102, staticClass, 48, 12, 228, 12, 0x0, std::string(versionLine)},
      {106, staticClass, 48, 30, 228, 26, 0x0, purposeText(crlf)},
      {103, staticClass, 48, 62, 228, 34, 0x0, backgroundText(crlf)},
      {104, staticClass, 48, 102, 228, 10, 0x0, nativeText("Lokasi log:")},
      {105, editClass, 48, 115, 228, 18, 0x00810844, logPath},
      {aboutLogoItem, staticClass, 190, 143, 86, 30, 0xE, ""},
      {108, staticClass, 48, 180, 228, 26, 0x2, developerText(crlf)},
      {1, buttonClass, 224, 214, 52, 14, 0x00010001, "OK"},
  };

  templateWriter out;
  out.u32(0x80C808C0);  // WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_CENTER | DS_MODALFRAME | DS_SETFONT
  out.u32(0);
  out.u16(static_cast<std::uint16_t>(std::size(items)));
  out.i16(0);
  out.i16(0);
  out.i16(288);
  out.i16(236);
  out.u16(0);  // no menu
  out.u16(0);  // the standard dialog class
  out.text(nativeText("Tentang Oxae-bridge"));
  out.u16(9);
  out.text("Segoe UI");
  for (const auto& item : items) {
    out.alignTo4();
    out.u32(item.style | childVisible);
    out.u32(0);
    out.i16(item.x);
    out.i16(item.y);
    out.i16(item.cx);
    out.i16(item.cy);
    out.u16(item.id);
    out.u16(0xFFFF);
    out.u16(item.atom);
    out.text(item.text);
    out.u16(0);  // no creation data
  }
  return out.take();
}

std::string statusDialogText(const std::string& logPath) {
  constexpr std::string_view lf = "\n";
  std::string out(versionLine);
  out += "\n\n" + purposeText(lf);
  out += "\n\n" + backgroundText(lf);
  out += "\n\n" + nativeText("Lokasi log:") + "\n" + logPath;
  out += "\n\n" + developerText(lf);
  return out;
}

std::string statusFallbackText(const std::string& logPath) {
  constexpr std::string_view emSpace = "\u2003";
  std::string out;
  out += std::string(versionLine) + "\n";
  out += "Ombrix dan Corvane dalam satu penghubung.\n";
  out += std::string(developerName) + "\n\n";
  out += std::string(emSpace) + "Oxae-bridge berjalan di latar.\n\n";
  out += std::string(emSpace) + "Menutup browser tidak menghentikan penghubung.\n";
  out += std::string(emSpace) + "Untuk berhenti, pilih Tutup Oxae-bridge di tray.\n\n";
  out += std::string(emSpace) + "Log: " + logPath;
  return out;
}

}  // namespace oxae
