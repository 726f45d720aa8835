#pragma once
// The yes/no prompt that guards remote access. It approves only on an explicit "Yes"
// given while the caller still waits; an ended caller, a failed prompt, "No" or Enter
// (No is the default) all refuse.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace oxae {

// The answer codes of a prompt, as the Windows message box returns them.
inline constexpr int promptFailed = 0;
inline constexpr int promptYes = 6;  // IDYES
inline constexpr int promptNo = 7;   // IDNO

// How long a prompt whose caller gave up is searched for, and the step between looks.
inline constexpr std::chrono::milliseconds approvalSearchTime{2000};
inline constexpr std::chrono::milliseconds approvalStep{20};

// What a platform does to show one prompt. All calls may come from different threads.
class promptBackend {
 public:
  virtual ~promptBackend() = default;
  // Why no prompt can be shown at all (no display), or nothing when one can.
  virtual std::optional<std::string> unavailable() = 0;
  // Shows the prompt and blocks until it is closed; returns its answer code. The
  // context ends when the asking side stops waiting; a backend that can end its prompt
  // by itself does so then.
  virtual int ask(const contextPtr& prompt, const std::string& title, const std::string& text) = 0;
  // Closes the prompt whose title this is; false while no such prompt is on screen.
  virtual bool close(const std::string& title) = 0;
  // Brings the prompt with this title to the front once it appears; returns when that
  // is done, when the search time has passed, or when the context ends.
  virtual void raise(const contextPtr& prompt, const std::string& title) = 0;
};

// The backend of this platform (message boxes on Windows, zenity on Linux).
std::shared_ptr<promptBackend> systemPromptBackend();

// Asks the person at this PC. Title and text are translated with nativeText; blocks
// until the prompt is answered or the context ends.
bool approveQuestion(const contextPtr& ctx, const std::string& title, const std::string& text);
bool approveQuestion(const contextPtr& ctx, const std::string& title, const std::string& text,
                     const std::shared_ptr<promptBackend>& backend);

// A prompt's untranslated title and text.
struct approvalPrompt {
  std::string title;
  std::string text;
};

// The viewer's label without characters below U+0020 and without U+007F, so a remote
// label cannot fake extra lines in the prompt.
std::string cleanLabel(const std::string& label);
// A fresh 8-character tag: every prompt's title is unique, so concurrent prompts are
// raised and closed independently. Fails when the random source does.
result<std::string> approvalTag();
approvalPrompt desktopPrompt(const std::string& label, const std::string& tag);
approvalPrompt websitePrompt(const std::string& origin, const std::string& tag);

// The bridge's approval of one viewer. Without a tag no prompt could be told apart
// from another, so a failed random source refuses (and logs why).
bool approveDesktop(const contextPtr& ctx, const std::string& label);
bool approveDesktop(const contextPtr& ctx, const std::string& label, const std::shared_ptr<promptBackend>& backend);
// Hosted-site access: may the public viewer site start and stop sharing here.
bool approveWebsite(const contextPtr& ctx);
bool approveWebsite(const contextPtr& ctx, const std::shared_ptr<promptBackend>& backend);

}  // namespace oxae
