#include "rtc/outgoing_watch.h"

#include <string_view>
#include <thread>

namespace oxae {

namespace {

std::int64_t nowStamp() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

outgoingWatch::outgoingWatch() : stamp_(std::make_shared<stamp>(0)) {}

std::unique_ptr<outgoingWatch> outgoingWatch::attach(GstElement* webrtc) {
  auto watch = std::unique_ptr<outgoingWatch>(new outgoingWatch());
  watch->touch();
  iteratorPtr elements(gst_bin_iterate_recurse(GST_BIN(webrtc)));
  GValue item = G_VALUE_INIT;
  scopeExit unsetItem([&] { g_value_unset(&item); });
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(elements.get(), &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "nicesink") {
          if (gstRef<GstPad> pad{gst_element_get_static_pad(element, "sink")}) {
            using data = sharedData<stamp>;
            gulong id = gst_pad_add_probe(pad.get(),
                                          GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                          onOutgoing, data::make(watch->stamp_), data::release);
            watch->probes_.emplace_back(std::move(pad), id);
          }
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC: gst_iterator_resync(elements.get()); break;
      default: done = true; break;
    }
  }
  if (watch->probes_.empty()) return nullptr;
  return watch;
}

outgoingWatch::~outgoingWatch() {
  for (auto& [pad, id] : probes_) gst_pad_remove_probe(pad.get(), id);
}

void outgoingWatch::waitQuiet(std::chrono::steady_clock::duration quiet,
                              std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || now - last() >= quiet) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void outgoingWatch::touch() { stamp_->store(nowStamp()); }

std::chrono::steady_clock::time_point outgoingWatch::last() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stamp_->load()));
}

GstPadProbeReturn outgoingWatch::onOutgoing(GstPad*, GstPadProbeInfo*, gpointer data) {
  sharedData<stamp>::from(data).store(nowStamp());
  return GST_PAD_PROBE_OK;
}

}  // namespace oxae
