// The X11 provider against a real X server: a private Xvfb per test.

// GoogleTest first: Xlib's macros (None, Bool, ...) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "capture/native_capture.h"
#include "jpeg_decode.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/xvfb_server.h"

namespace oxae {
namespace {

using namespace std::chrono_literals;

// The size of each private Xvfb and of the test window; the fitted sizes and pointer positions
// expected below are worked from it.
constexpr int screenWidth = 1280, screenHeight = 800;

// A full-screen test client: left half red, right half blue; it records the events
// the provider's input produces.
class testWindow {
 public:
  // Override-redirect keeps any window manager from moving or decorating the window. Drawing waits
  // for MapNotify because drawing into an unmapped window is lost. Focus is set so the provider's
  // key events reach this window. The closing drain discards the setup events, so events() later
  // sees only what the provider caused.
  testWindow() {
    display_ = XOpenDisplay(nullptr);
    // Without a connection display_ stays null and ok() reports false; the other members must not
    // be used then.
    if (!display_) return;
    int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display_, screen);
    attributes.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                            ButtonReleaseMask | PointerMotionMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, screenWidth, screenHeight, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XEvent event;
    do XWindowEvent(display_, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    // Pixel values are given as 0xRRGGBB, which the colour checks in the frame tests expect to
    // read back.
    XSetForeground(display_, gc, 0xFF0000);
    XFillRectangle(display_, window_, gc, 0, 0, screenWidth / 2, screenHeight);
    XSetForeground(display_, gc, 0x0000FF);
    XFillRectangle(display_, window_, gc, screenWidth / 2, 0, screenWidth / 2, screenHeight);
    XFreeGC(display_, gc);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    drain();
  }
  ~testWindow() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }
  Window window() const { return window_; }

  void drain() {
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

  // The events the window gets within a moment (until want of them have come).
  std::vector<XEvent> events(std::size_t want, std::function<bool(const XEvent&)> keep) {
    std::vector<XEvent> out;
    // The deadline keeps a missing event from hanging the test; the result is then shorter than
    // want, and the caller's checks show it.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
      // XSync fetches events caused by another client's injected input, so XPending can see them.
      XSync(display_, False);
      if (!XPending(display_)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      // Keymap changes, such as the provider remapping keycodes while typing text, are applied to
      // Xlib's cache and never returned.
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      if (keep(event)) out.push_back(event);
    }
    return out;
  }

  // Reads column 0 of Xlib's cached keymap, which can lag behind a remapping.
  KeySym keysym(const XEvent& event) { return XLookupKeysym(const_cast<XKeyEvent*>(&event.xkey), 0); }

  // The keysym the server maps the event's keycode to now. Xlib's own cache of the
  // keymap follows remapping only as fast as the client handles the notices about it.
  KeySym serverKeysym(const XEvent& event) {
    int perCode = 0;
    // perCode receives the number of keysyms per keycode; a missing map or zero columns gives
    // NoSymbol.
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(event.xkey.keycode), 1, &perCode);
    KeySym first = map && perCode > 0 ? map[0] : NoSymbol;
    if (map) XFree(map);
    return first;
  }

  // Returns root-window coordinates; when mask is given it receives the button and modifier state.
  std::pair<int, int> pointer(unsigned* mask = nullptr) {
    Window root, child;
    int rootX = 0, rootY = 0, x, y;
    unsigned state = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &x, &y, &state);
    if (mask) *mask = state;
    return {rootX, rootY};
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

// x and y are fractions of the screen, from 0 to 1.
command make(const std::string& action, double x = 0, double y = 0) {
  command c;
  c.Action = action;
  c.X = x;
  c.Y = y;
  return c;
}

bool isButton(const XEvent& e) { return e.type == ButtonPress || e.type == ButtonRelease; }
bool isKey(const XEvent& e) { return e.type == KeyPress || e.type == KeyRelease; }

// The parameter is true to run with MIT-SHM and false to start Xvfb without it, so the provider
// must capture without shared memory.
class X11Capture : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    std::vector<std::string> extra;
    if (!GetParam()) extra = {"-extension", "MIT-SHM"};  // without shared memory
    server_ = std::make_unique<xvfbServer>(screenWidth, screenHeight, extra);
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    // DISPLAY is set before the window and the provider are made, so both connect to this private
    // server.
    setenv("DISPLAY", server_->display().c_str(), 1);
    window_ = std::make_unique<testWindow>();
    ASSERT_TRUE(window_->ok());
    capture_ = newNativeCapture();
  }
  // Teardown runs in reverse order of SetUp, so the capture and the window disconnect while the
  // server still runs.
  void TearDown() override {
    capture_.reset();
    window_.reset();
    server_.reset();
  }

  std::unique_ptr<xvfbServer> server_;
  std::unique_ptr<testWindow> window_;
  std::shared_ptr<captureProvider> capture_;
};

TEST_P(X11Capture, FrameShowsTheScreenFittedAndInColour) {
  auto size = dimensions();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, screenWidth);
  EXPECT_EQ(size->height, screenHeight);

  struct row {
    displayOptions box;
    int width, height;
  };
  // Frames fit the box with the aspect ratio kept and are never enlarged. 1920x1080 leaves
  // 1280x800 as it is. For 640x640 the width limits it, giving a scale of 0.5 and 640x400. For
  // 1366x768 the height limits it, giving a scale of 0.96: 800 becomes 768, and 1280 gives 1228.8,
  // which is truncated to 1228.
  for (const row& r : {row{{1920, 1080, 80, 15}, 1280, 800}, row{{640, 640, 80, 15}, 640, 400},
                       row{{1366, 768, 80, 15}, 1228, 768}}) {
    auto jpeg = capture_->Frame(r.box);
    ASSERT_TRUE(jpeg) << jpeg.error().text;
    auto image = testing::decodeJPEG(*jpeg);
    ASSERT_TRUE(image.ok);
    EXPECT_EQ(image.width, r.width);
    EXPECT_EQ(image.height, r.height);
    // A tolerance of 16 per channel allows for JPEG loss.
    auto near = [](const std::uint8_t* p, int red, int green, int blue) {
      return std::abs(p[0] - red) < 16 && std::abs(p[1] - green) < 16 && std::abs(p[2] - blue) < 16;
    };
    // Samples lie at a quarter and three quarters of the width, far from the red/blue edge where
    // chroma blurs.
    const std::uint8_t* left = image.at(image.width / 4, image.height / 2);
    const std::uint8_t* right = image.at(image.width * 3 / 4, image.height / 2);
    EXPECT_TRUE(near(left, 255, 0, 0)) << int(left[0]) << "," << int(left[1]) << "," << int(left[2]);
    EXPECT_TRUE(near(right, 0, 0, 255)) << int(right[0]) << "," << int(right[1]) << "," << int(right[2]);
  }
}

TEST_P(X11Capture, PointerMovesClicksAndWheel) {
  // The same truncation puts 0.25 of the 800 rows at 199, not 200.
  ASSERT_TRUE(capture_->Input(make("move", 0.5, 0.25)));
  // Normalised like Windows: 0.5 → 32767 of 65536 of the width.
  EXPECT_EQ(window_->pointer(), std::make_pair(639, 199));
  // A value of 1 reaches the last pixel, never one past it.
  ASSERT_TRUE(capture_->Input(make("move", 1, 1)));
  EXPECT_EQ(window_->pointer(), std::make_pair(screenWidth - 1, screenHeight - 1));

  command relative = make("relative");
  // The deltas are fractions of the screen: -0.1 of 1280 is -128 and -0.05 of 800 is -40, measured
  // from the corner.
  relative.DX = -0.1;
  relative.DY = -0.05;
  ASSERT_TRUE(capture_->Input(relative));
  EXPECT_EQ(window_->pointer(), std::make_pair(screenWidth - 1 - 128, screenHeight - 1 - 40));
  // Discards the motion events the moves queued.
  window_->drain();

  ASSERT_TRUE(capture_->Input(make("click", 0.1, 0.1)));
  ASSERT_TRUE(capture_->Input(make("right", 0.1, 0.1)));
  ASSERT_TRUE(capture_->Input(make("double", 0.1, 0.1)));
  // Ten are asked for but eight are expected, so the call runs to its deadline and thereby shows
  // that no extra button events come.
  auto clicks = window_->events(10, isButton);
  std::vector<std::pair<int, unsigned>> seen;
  for (const auto& e : clicks) seen.push_back({e.type, e.xbutton.button});
  // click gives button 1, right gives button 3, and double gives two press/release pairs of button
  // 1.
  EXPECT_EQ(seen, (std::vector<std::pair<int, unsigned>>{{ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 3},
                                                          {ButtonRelease, 3}, {ButtonPress, 1}, {ButtonRelease, 1},
                                                          {ButtonPress, 1}, {ButtonRelease, 1}}));
  // 0.1 of 1280 truncates to 127.
  EXPECT_EQ(clicks.front().xbutton.x_root, 127);

  command scroll = make("scroll", 0.5, 0.5);
  scroll.Delta = 2;
  // Each unit of Delta is one wheel press. A Delta of 2 gives two presses of button 4 and -1 gives
  // button 5. For scroll_x, 1 gives button 7 and -1 gives button 6. Only presses are collected.
  ASSERT_TRUE(capture_->Input(scroll));
  scroll.Delta = -1;
  ASSERT_TRUE(capture_->Input(scroll));
  scroll.Action = "scroll_x";
  scroll.Delta = 1;
  ASSERT_TRUE(capture_->Input(scroll));
  scroll.Delta = -1;
  ASSERT_TRUE(capture_->Input(scroll));
  std::vector<unsigned> wheel;
  for (const auto& e : window_->events(5, [](const XEvent& e) { return e.type == ButtonPress; }))
    wheel.push_back(e.xbutton.button);
  EXPECT_EQ(wheel, (std::vector<unsigned>{4, 4, 5, 7, 6}));
}

TEST_P(X11Capture, KeysAndText) {
  command key = make("key");
  key.Key = "enter";
  ASSERT_TRUE(capture_->Input(key));
  key.Key = "ctrl+c";
  ASSERT_TRUE(capture_->Input(key));
  // enter gives a press and release of Return. ctrl+c gives a press of Control, a press of c, then
  // two releases, for six events in all.
  auto keys = window_->events(6, isKey);
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(window_->keysym(keys[0]), static_cast<KeySym>(XK_Return));
  EXPECT_EQ(keys[0].type, KeyPress);
  EXPECT_EQ(keys[1].type, KeyRelease);
  EXPECT_EQ(window_->keysym(keys[2]), static_cast<KeySym>(XK_Control_L));
  EXPECT_EQ(window_->keysym(keys[3]), static_cast<KeySym>(XK_c));
  EXPECT_TRUE(keys[3].xkey.state & ControlMask);  // c arrives with Control held
  EXPECT_EQ(keys[5].type, KeyRelease);

  // Each character is sent as a key press; characters missing from the keymap make the provider
  // remap a keycode.
  command text = make("text");
  text.Text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80Z";  // a é € 😀 Z
  ASSERT_TRUE(capture_->Input(text));
  std::vector<KeySym> typed;
  for (const auto& e : window_->events(5, [](const XEvent& e) { return e.type == KeyPress; }))
    typed.push_back(window_->serverKeysym(e));
  // Keysyms are read from the server because the cache may still hold the old mapping. Characters
  // without a named keysym come as 0x1000000 plus their Unicode code point.
  EXPECT_EQ(typed, (std::vector<KeySym>{XK_a, XK_eacute, 0x10020AC, 0x101F600, XK_Z}));
}

TEST_P(X11Capture, ReleaseLetsGoOfButtonsAndModifiers) {
  // down holds button 1 at the centre of the screen.
  ASSERT_TRUE(capture_->Input(make("down", 0.5, 0.5)));
  Display* test = window_->display();
  // Modifiers held the way a person at the PC or an earlier command might hold them.
  for (KeySym held : {XK_Shift_L, XK_Control_R, XK_Alt_L, XK_Super_L}) {
    // A keysym missing from the keymap gives keycode 0 and is skipped, both here and in the check
    // below.
    KeyCode code = XKeysymToKeycode(test, held);
    if (code) XTestFakeKeyEvent(test, code, True, CurrentTime);
  }
  // The test client presses button 3 itself, so release must also let go of presses the provider
  // did not make.
  XTestFakeButtonEvent(test, 3, True, CurrentTime);
  XSync(test, False);
  unsigned mask = 0;
  window_->pointer(&mask);
  ASSERT_TRUE(mask & Button1Mask);
  ASSERT_TRUE(mask & ShiftMask);
  ASSERT_TRUE(mask & ControlMask);

  ASSERT_TRUE(capture_->Input(make("release")));
  window_->pointer(&mask);
  // None of buttons 1 to 3 nor the Shift, Control, Mod1 and Mod4 masks may remain.
  EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask | ShiftMask | ControlMask | Mod1Mask | Mod4Mask), 0u);
  char keys[32];
  // XQueryKeymap fills a 256-bit vector: key code is down when bit code % 8 of byte code / 8 is
  // set.
  XQueryKeymap(test, keys);
  for (KeySym held : {XK_Shift_L, XK_Control_R, XK_Alt_L, XK_Super_L}) {
    KeyCode code = XKeysymToKeycode(test, held);
    if (code) {
      EXPECT_FALSE(keys[code / 8] & (1 << (code % 8))) << XKeysymToString(held);
    }
  }
  // Nothing held: release changes nothing and still succeeds.
  EXPECT_TRUE(capture_->Input(make("release")));
}

// Sound against a real server is covered by the PulseAudio capture tests.
TEST_P(X11Capture, AudioWithoutSoundServerAndFocusNotAvailableYet) {
  // noServer lives only inside this lambda. PULSE_SERVER names a socket that does not exist, so no
  // sound server can be reached. desktop mode is still accepted and mobile is refused.
  auto refused = [&] {
    scopedEnvironment noServer;
    noServer.set("PULSE_SERVER", "unix:/nonexistent/oxae-test/native");
    EXPECT_TRUE(capture_->AudioMode("desktop"));
    return capture_->AudioMode("mobile");
  }();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Windows audio device unavailable");
  // After the refusal, packets carry no bytes and repeat the refusal's text as their issue.
  auto drained = capture_->AudioPacket("balanced");
  EXPECT_TRUE(drained.bytes.empty());
  EXPECT_EQ(drained.issue, refused.error().text);
  // Mode names are case-sensitive: "Mobile" fails with a different error.
  EXPECT_EQ(capture_->AudioMode("Mobile").error().text, "invalid audio mode");
  focusState focus = capture_->Focus();
  EXPECT_FALSE(focus.editable);
  EXPECT_FALSE(focus.password);
}

// The name generator gives the instances the suffixes Shm and GetImage.
INSTANTIATE_TEST_SUITE_P(SharedMemory, X11Capture, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shm" : "GetImage"; });

// ChangedFrame on a server with damage reports and on one without (pixels compared).
class X11ChangedFrame : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    std::vector<std::string> extra;
    // The false case starts Xvfb without DAMAGE; the check below confirms the extension matches
    // the parameter, so each instance really takes its intended path.
    if (!GetParam()) extra = {"-extension", "DAMAGE"};
    server_ = std::make_unique<xvfbServer>(screenWidth, screenHeight, extra);
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", server_->display().c_str(), 1);
    window_ = std::make_unique<testWindow>();
    ASSERT_TRUE(window_->ok());
    int eventBase = 0, errorBase = 0;
    ASSERT_EQ(XDamageQueryExtension(window_->display(), &eventBase, &errorBase) != 0, GetParam());
    capture_ = newNativeCapture();
  }
  void TearDown() override {
    capture_.reset();
    window_.reset();
    server_.reset();
  }

  // A new picture (decoded), or fails the test when the call said unchanged.
  testing::decodedImage newPicture(const displayOptions& box) {
    // On a failed call an empty decodedImage is returned, whose ok is false, so the caller's
    // ASSERT stops the test.
    auto made = capture_->ChangedFrame(box);
    EXPECT_TRUE(made) << made.error().text;
    if (!made) return {};
    EXPECT_FALSE(made->unchanged);
    return testing::decodeJPEG(made->jpeg);
  }
  bool unchanged(const displayOptions& box) {
    auto made = capture_->ChangedFrame(box);
    EXPECT_TRUE(made) << made.error().text;
    // An unchanged answer must carry no JPEG.
    if (made && made->unchanged) {
      EXPECT_TRUE(made->jpeg.empty());
    }
    return made && made->unchanged;
  }
  // Draws through the test client's own connection and syncs, so the server has drawn before the
  // next capture.
  void fill(Window window, int x, int y, int width, int height, unsigned long rgb) {
    Display* display = window_->display();
    GC gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, rgb);
    XFillRectangle(display, window, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(display, gc);
    XSync(display, False);
  }

  std::unique_ptr<xvfbServer> server_;
  std::unique_ptr<testWindow> window_;
  std::shared_ptr<captureProvider> capture_;
};

// Equal to the screen and so never scaled, which lets the change checks use screen coordinates
// directly.
const displayOptions fullSize{screenWidth, screenHeight, 80, 15};

// A still screen stays unchanged; each kind of change to it makes one new picture that
// shows the change, and the screen is still again after it.
TEST_P(X11ChangedFrame, StillScreenIsUnchangedUntilSomethingIsDrawn) {
  Display* display = window_->display();
  Window root = DefaultRootWindow(display);
  Window window = window_->window();
  Window shown = 0;
  // The first call has nothing to compare with, so it must make a picture; the three after it show
  // the screen staying still.
  ASSERT_TRUE(newPicture(fullSize).ok);
  for (int still = 0; still < 3; ++still) EXPECT_TRUE(unchanged(fullSize)) << still;

  // The tolerance is wider than in the frame test because the changed areas are tiny and JPEG
  // blurs them.
  auto near = [](int red, int green, int blue) {
    return [=](const std::uint8_t* p) {
      return std::abs(p[0] - red) < 40 && std::abs(p[1] - green) < 40 && std::abs(p[2] - blue) < 40;
    };
  };
  struct change {
    const char* what;
    std::function<void()> draw;
    int x, y;  // a pixel of the change
    std::function<bool(const std::uint8_t*)> shows;
  };
  const change changes[] = {
      {"a small rectangle drawn into a window", [&] { fill(window, 100, 100, 4, 4, 0x00FF00); }, 101, 101,
       near(0, 255, 0)},
      // White on blue, blurred by 4:2:0 chroma: green comes from nowhere else there.
      {"one pixel changed", [&] { fill(window, 900, 500, 1, 1, 0xFFFFFF); }, 900, 500,
       [](const std::uint8_t* p) { return p[1] > 150; }},
      {"a window mapped over it",
       [&] {
         // An override-redirect window maps at once and where asked, without waiting on any window
         // manager.
         XSetWindowAttributes attributes{};
         attributes.override_redirect = True;
         attributes.background_pixel = 0xFFFF00;
         shown = XCreateWindow(display, root, 300, 200, 40, 30, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &attributes);
         XMapRaised(display, shown);
         XSync(display, False);
       },
       310, 210, near(255, 255, 0)},
      // What shows where it was depends on the server's backing store; not yellow.
      {"that window unmapped again",
       [&] {
         XUnmapWindow(display, shown);
         XSync(display, False);
       },
       310, 210, [](const std::uint8_t* p) { return p[1] < 100; }},
  };
  // Each change must give exactly one new picture, and the call after it must report unchanged
  // again.
  for (const change& c : changes) {
    SCOPED_TRACE(c.what);
    c.draw();
    auto image = newPicture(fullSize);
    ASSERT_TRUE(image.ok);
    const std::uint8_t* p = image.at(c.x, c.y);
    EXPECT_TRUE(c.shows(p)) << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
    EXPECT_TRUE(unchanged(fullSize));
  }
}

// Only a picture of the same box and quality may stand: any other request makes a new
// one, which then stands for that request. The pace does not matter.
TEST_P(X11ChangedFrame, OtherOptionsMakeANewPicture) {
  ASSERT_TRUE(newPicture(fullSize).ok);
  struct row {
    displayOptions box;
    bool unchanged;
  };
  // The fourth field is the pace: changing only it leaves the picture standing. Changing width,
  // height or quality (the third field) makes a new picture, and repeating the same request then
  // finds it unchanged.
  for (const row& r : {row{{screenWidth, screenHeight, 80, 30}, true}, row{{1024, 768, 80, 15}, false},
                       row{{1024, 768, 80, 15}, true}, row{{1024, 700, 80, 15}, false},
                       row{{1024, 700, 60, 15}, false}, row{{1024, 700, 60, 15}, true}, row{fullSize, false},
                       row{fullSize, true}}) {
    SCOPED_TRACE(::testing::Message() << r.box.Width << "x" << r.box.Height << " q" << r.box.Quality);
    if (r.unchanged) {
      EXPECT_TRUE(unchanged(r.box));
    } else {
      auto image = newPicture(r.box);
      EXPECT_TRUE(image.ok);
    }
  }
}

// Frame always makes a new picture, and that picture is what ChangedFrame compares with.
TEST_P(X11ChangedFrame, FrameIsTheReference) {
  // Frame sets the reference, so the next ChangedFrame is unchanged. A second Frame still returns
  // a full JPEG, even though the screen has not changed.
  ASSERT_TRUE(capture_->Frame(fullSize));
  EXPECT_TRUE(unchanged(fullSize));
  auto again = capture_->Frame(fullSize);
  ASSERT_TRUE(again);
  EXPECT_TRUE(testing::decodeJPEG(*again).ok);
  EXPECT_TRUE(unchanged(fullSize));

  // A Frame of another size replaces the reference, so the full-size request after it must make a
  // new picture.
  ASSERT_TRUE(capture_->Frame({640, 400, 80, 15}));
  EXPECT_TRUE(newPicture(fullSize).ok);
  EXPECT_TRUE(unchanged(fullSize));
}

INSTANTIATE_TEST_SUITE_P(Reports, X11ChangedFrame, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Damage" : "PixelsCompared"; });

TEST(X11CaptureNoServer, FrameAndInputFailCleanly) {
  // No server is expected on display :999, so connecting fails.
  setenv("DISPLAY", ":999", 1);
  auto capture = newNativeCapture();
  auto frame = capture->Frame({1600, 900, 70, 15});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text, "screen DC");
  EXPECT_FALSE(capture->Input(make("move", 0.5, 0.5)));
}

// The X server ending under a live capture (logout, a crashed server) fails the calls
// that notice it instead of ending the process, and a later server is picked up again.
TEST(X11CaptureServerGone, FailsWithoutEndingTheProcessAndReconnects) {
  if (!onPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  auto server = std::make_unique<xvfbServer>(640, 480);
  ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", server->display().c_str(), 1);
  auto capture = newNativeCapture();
  ASSERT_TRUE(capture->Frame({640, 480, 70, 15}));
  ASSERT_TRUE(capture->Input(make("move", 0.5, 0.5)));

  // Ends Xvfb while the capture holds a live connection.
  server.reset();
  EXPECT_FALSE(capture->ChangedFrame({640, 480, 70, 15}));
  EXPECT_FALSE(capture->Frame({640, 480, 70, 15}));
  EXPECT_FALSE(capture->Input(make("move", 0.25, 0.25)));
  // Once the loss is noticed, calls fail with the same text as when no server was ever there.
  auto again = capture->Frame({640, 480, 70, 15});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "screen DC");

  // The new server has another size; setting DISPLAY lets the next call connect to it.
  server = std::make_unique<xvfbServer>(800, 600);
  ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", server->display().c_str(), 1);
  // Another server is another screen: never "unchanged" across the reconnection.
  auto fresh = capture->ChangedFrame({640, 480, 70, 15});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->unchanged);
  // value() also requires this second call to succeed.
  EXPECT_TRUE(capture->ChangedFrame({640, 480, 70, 15}).value().unchanged);
  EXPECT_TRUE(capture->Frame({640, 480, 70, 15}));
  EXPECT_TRUE(capture->Input(make("move", 0.5, 0.5)));
}

}  // namespace
}  // namespace oxae
