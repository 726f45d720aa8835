#include "shell/status_dialog.h"

#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "shell/box.h"
#include "shell/developer_logo.h"
#include "shell/windows/about_dialog.h"
#include "base/unique_handle.h"

namespace oxae {
namespace {

struct decodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// The embedded logo is 1000 × 418; anything far larger is not our image.
constexpr long long largestLogoPixels = 16LL * 1024 * 1024;

std::optional<decodedImage> decodeJPEG(std::span<const std::uint8_t> jpeg) {
  if (jpeg.empty()) return std::nullopt;
  uniqueHandle<tjhandle, tjDestroy> decoder(tjInitDecompress());
  if (!decoder) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  auto* source = const_cast<unsigned char*>(jpeg.data());
  auto size = static_cast<unsigned long>(jpeg.size());
  if (tjDecompressHeader3(decoder.get(), source, size, &width, &height, &subsampling, &colorspace) != 0) {
    return std::nullopt;
  }
  if (width < 1 || height < 1 || static_cast<long long>(width) * height > largestLogoPixels) return std::nullopt;
  decodedImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 3)};
  if (tjDecompress2(decoder.get(), source, size, image.rgb.data(), width, 0, height, TJPF_RGB, 0) != 0) {
    return std::nullopt;
  }
  return image;
}

// The dialog's own copy of the logo bitmap, so it is deleted even when the static
// control keeps a copy of its own.
constexpr const wchar_t* logoProperty = L"OxaeDeveloperLogo";

HICON applicationIcon(int size) {
  return static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_SHARED));
}

}  // namespace

void setDeveloperLogo(HWND dialog, std::span<const std::uint8_t> logoJPEG) {
  auto image = decodeJPEG(logoJPEG);
  if (!image) return;
  HWND item = GetDlgItem(dialog, aboutLogoItem);
  RECT area{};
  if (!item || !GetClientRect(item, &area)) return;
  int width = area.right - area.left;
  int height = area.bottom - area.top;
  if (width < 1 || height < 1) return;

  auto pixels = drawLogo(image->rgb, image->width, image->height, width, height, GetSysColor(COLOR_BTNFACE));
  if (pixels.empty()) return;

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap) return;
  if (!bits) {
    DeleteObject(bitmap);
    return;
  }
  std::memcpy(bits, pixels.data(), pixels.size() * sizeof(std::uint32_t));
  SetPropW(dialog, logoProperty, bitmap);
  auto previous = reinterpret_cast<HGDIOBJ>(
      SendDlgItemMessageW(dialog, aboutLogoItem, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
  if (previous && previous != bitmap) DeleteObject(previous);
}

INT_PTR CALLBACK aboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      if (lParam) setDeveloperLogo(dialog, *reinterpret_cast<const std::span<const std::uint8_t>*>(lParam));
      HICON large = applicationIcon(32);
      if (!large) large = LoadIconW(nullptr, IDI_APPLICATION);
      SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(large));
      if (HICON small = applicationIcon(16)) SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
      SendDlgItemMessageW(dialog, aboutIconItem, STM_SETICON, reinterpret_cast<WPARAM>(large), 0);
      SetFocus(GetDlgItem(dialog, IDOK));
      return 0;  // the focus is set already
    }
    case WM_COMMAND: {
      WORD command = LOWORD(wParam);
      if (command != IDOK && command != IDCANCEL) return 0;
      EndDialog(dialog, command);
      return 1;
    }
    case WM_CLOSE:
      EndDialog(dialog, IDCANCEL);
      return 1;
    case WM_DESTROY: {
      auto shown = reinterpret_cast<HGDIOBJ>(SendDlgItemMessageW(dialog, aboutLogoItem, STM_GETIMAGE, IMAGE_BITMAP, 0));
      auto own = static_cast<HGDIOBJ>(RemovePropW(dialog, logoProperty));
      if (shown) DeleteObject(shown);
      if (own && own != shown) DeleteObject(own);
      return 0;
    }
    default:
      return 0;
  }
}

void showStatusDialog(const std::string& logPath, std::span<const std::uint8_t> logoJPEG) {
  auto bytes = statusDialogTemplate(logPath);
  // DLGTEMPLATE must start on a 4-byte boundary: copy into 4-byte units.
  std::vector<std::uint32_t> aligned((bytes.size() + 3) / 4);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  INT_PTR ended = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(aligned.data()),
                                          nullptr, aboutDialogProc, reinterpret_cast<LPARAM>(&logoJPEG));
  if (ended == -1) box(statusFallbackText(logPath), boxIconInformation);
}

}  // namespace oxae
