#pragma once
// UTF-8 to UTF-16 for Win32 calls.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace oxae {

inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// A window text. Windows reads a text up to its first NUL, so a text holding one would
// show cut short: it becomes an absent string instead.
class wide {
 public:
  explicit wide(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) text_ = widen(text);
  }
  // Null for an absent string.
  const wchar_t* get() const { return text_ ? text_->c_str() : nullptr; }

 private:
  std::optional<std::wstring> text_;
};

}  // namespace oxae
