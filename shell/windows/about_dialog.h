#pragma once
// The About dialog's window side.

#include <windows.h>

#include <cstdint>
#include <span>

namespace oxae {

// Draws the logo JPEG into the dialog's logo item; on any failure the item stays empty.
void setDeveloperLogo(HWND dialog, std::span<const std::uint8_t> logoJPEG);

// The one procedure of every About dialog. WM_INITDIALOG's lParam points to the logo
// bytes (a std::span<const std::uint8_t>) or is 0.
INT_PTR CALLBACK aboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace oxae
