#pragma once
// Owned GStreamer and GLib handles, and the user data our callbacks hand to GLib.
// Every reference the peer holds is one of these; a bare unref is left only where an
// API contract hands us ownership to give back.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <utility>

#include "base/unique_handle.h"

namespace oxae {

namespace gstRelease {
// Wrappers with external linkage: several of GStreamer's own are static inline.
inline void object(gpointer object) { g_object_unref(object); }
inline void gstObject(gpointer object) { gst_object_unref(object); }
inline void error(GError* e) { g_error_free(e); }
inline void text(gchar* p) { g_free(p); }
inline void bytes(GBytes* b) { g_bytes_unref(b); }
inline void promise(GstPromise* p) { gst_promise_unref(p); }
inline void structure(GstStructure* s) { gst_structure_free(s); }
inline void description(GstWebRTCSessionDescription* d) { gst_webrtc_session_description_free(d); }
inline void sdpMessage(GstSDPMessage* m) { gst_sdp_message_free(m); }
inline void iterator(GstIterator* it) { gst_iterator_free(it); }
inline void candidateStats(GstWebRTCICECandidateStats* s) { gst_webrtc_ice_candidate_stats_free(s); }
}  // namespace gstRelease

// A GObject reference (a data channel, a transport, the ICE agent, ...).
template <class T>
using gobjectRef = uniqueHandle<T*, gstRelease::object>;
// A GstObject reference (elements, pads, buses).
template <class T>
using gstRef = uniqueHandle<T*, gstRelease::gstObject>;

using gerrorPtr = uniqueHandle<GError*, gstRelease::error>;
using gcharPtr = uniqueHandle<gchar*, gstRelease::text>;
using bytesPtr = uniqueHandle<GBytes*, gstRelease::bytes>;
using promisePtr = uniqueHandle<GstPromise*, gstRelease::promise>;
using structurePtr = uniqueHandle<GstStructure*, gstRelease::structure>;
using descriptionPtr = uniqueHandle<GstWebRTCSessionDescription*, gstRelease::description>;
using sdpMessagePtr = uniqueHandle<GstSDPMessage*, gstRelease::sdpMessage>;
using iteratorPtr = uniqueHandle<GstIterator*, gstRelease::iterator>;
using candidateStatsPtr = uniqueHandle<GstWebRTCICECandidateStats*, gstRelease::candidateStats>;

// A new reference to object, owned by the returned handle.
template <class T>
gobjectRef<T> newRef(T* object) {
  return gobjectRef<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}
template <class T>
gstRef<T> newGstRef(T* object) {
  return gstRef<T>(object ? static_cast<T*>(gst_object_ref(object)) : nullptr);
}

// What a C callback reaches, handed to GLib as user data: a heap copy of a shared_ptr
// that GLib frees through the matching destroy notify when the handler, probe or
// promise goes away, so the target lives at least as long as its callbacks can run.
template <class T>
struct sharedData {
  static gpointer make(std::shared_ptr<T> target) { return new std::shared_ptr<T>(std::move(target)); }
  static T& from(gpointer data) { return **static_cast<std::shared_ptr<T>*>(data); }
  // A GDestroyNotify.
  static void release(gpointer data) { delete static_cast<std::shared_ptr<T>*>(data); }
  // A GClosureNotify, for signal handlers.
  static void releaseClosure(gpointer data, GClosure*) { release(data); }
};

// Connects a signal handler that reaches target through sharedData<T>.
template <class T>
gulong connectShared(gpointer instance, const char* name, GCallback callback, const std::shared_ptr<T>& target) {
  return g_signal_connect_data(instance, name, callback, sharedData<T>::make(target), sharedData<T>::releaseClosure,
                               GConnectFlags(0));
}

}  // namespace oxae
