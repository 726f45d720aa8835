#pragma once
// Ownership of C handles and undo steps. Every library handle we hold (GStreamer and
// GLib objects, X11 displays, COM and Win32 handles, OpenSSL and TurboJPEG objects,
// descriptors) is a uniqueHandle, so its release is written once, next to its type.

#include <type_traits>
#include <utility>

namespace oxae {

// Owns one handle of type Handle (a pointer or a value such as a descriptor) and calls
// release on it once, unless it is the invalid value. Move-only.
//   using displayHandle = uniqueHandle<Display*, XCloseDisplay>;
//   using descriptor = uniqueHandle<int, ::close, -1>;
template <class Handle, auto release, Handle invalid = Handle{}>
class uniqueHandle {
 public:
  uniqueHandle() noexcept = default;
  explicit uniqueHandle(Handle handle) noexcept : handle_(handle) {}
  ~uniqueHandle() { reset(); }

  uniqueHandle(uniqueHandle&& other) noexcept : handle_(other.take()) {}
  uniqueHandle& operator=(uniqueHandle&& other) noexcept {
    if (this != &other) reset(other.take());
    return *this;
  }
  uniqueHandle(const uniqueHandle&) = delete;
  uniqueHandle& operator=(const uniqueHandle&) = delete;

  Handle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != invalid; }

  template <class H = Handle, std::enable_if_t<std::is_pointer_v<H>, int> = 0>
  H operator->() const noexcept {
    return handle_;
  }

  // Gives up ownership without releasing.
  [[nodiscard]] Handle take() noexcept { return std::exchange(handle_, invalid); }

  // Releases what is held and holds handle instead.
  void reset(Handle handle = invalid) noexcept {
    Handle old = std::exchange(handle_, handle);
    if (old != invalid) (void)release(old);
  }

  // For C calls that hand a new handle back through an out-parameter: releases what is
  // held and returns where the call may write.
  Handle* receive() noexcept {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = invalid;
};

// Runs an undo step when the scope ends, unless dismissed.
//   scopeExit restore([&] { SelectObject(dc, previous); });
template <class Undo>
class [[nodiscard]] scopeExit {
 public:
  explicit scopeExit(Undo undo) noexcept(std::is_nothrow_move_constructible_v<Undo>) : undo_(std::move(undo)) {}
  ~scopeExit() {
    if (armed_) undo_();
  }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

  void dismiss() noexcept { armed_ = false; }

 private:
  Undo undo_;
  bool armed_ = true;
};

}  // namespace oxae
