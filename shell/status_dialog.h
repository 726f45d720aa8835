#pragma once
// The About dialog: the bridge's version, what it does, where its log is, who made it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace oxae {

inline constexpr int aboutIconItem = 101;
inline constexpr int aboutLogoItem = 107;

// The dialog as an in-memory DLGTEMPLATE (little-endian, items on 4-byte boundaries),
// its texts in the current native language.
std::vector<std::uint8_t> statusDialogTemplate(const std::string& logPath);

// The same information as plain text, already translated: the About dialog where no
// dialog template can be shown.
std::string statusDialogText(const std::string& logPath);
// The information box shown when the dialog cannot be created (untranslated: box
// translates it).
std::string statusFallbackText(const std::string& logPath);

// Shows the About dialog and returns when it is closed. The developer logo is drawn
// from the JPEG bytes where the platform shows one; empty bytes leave it out.
void showStatusDialog(const std::string& logPath, std::span<const std::uint8_t> logoJPEG = {});

}  // namespace oxae
