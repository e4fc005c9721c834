#pragma once
// Process-wide flags and signals that the system monitors write and the capture and audio loops
// read. Declared once here; the monitors that own them set them, everyone else only reads.
// Atomics use the default (sequentially consistent) ordering; all start false.
#include <atomic>

namespace vistrel::runtime {
class Notify;  // vistrel/runtime/notify.hpp, for code that signals or waits
}

namespace vistrel::events {

// Set while the screen is locked or the machine sleeps (sleep monitor; the capture gate also sets
// it when it recognises the lock-screen application).
inline std::atomic<bool> SCREEN_IS_LOCKED{false};
// Stored right after every write of SCREEN_IS_LOCKED; the audio recording loops pause while set.
inline std::atomic<bool> AUDIO_SCREEN_LOCKED{false};
// Taken (swapped to false) by the per-monitor capture loops, which then rebuild their capture
// streams; set on wake, on unlock and after a display reconfiguration.
inline std::atomic<bool> CAPTURE_INVALIDATE_REQUESTED{false};
// Set on wake and after display changes; taken (swapped to false) only by the audio device
// monitor, which then rebuilds every audio stream.
inline std::atomic<bool> AUDIO_INVALIDATE_REQUESTED{false};
// Set once the display reconfiguration watcher is registered; never cleared.
inline std::atomic<bool> DISPLAY_WATCHER_ACTIVE{false};
// Single-permit signals for the capture supervisor: raised on every locked-to-unlocked transition,
// and after every completed display reconfiguration.
extern runtime::Notify SCREEN_UNLOCK_NOTIFY;
extern runtime::Notify DISPLAY_CHANGE_NOTIFY;
// True while the work-hours schedule allows no screen capture (schedule monitor): outside every
// window, or inside "audio_only" windows only.
inline std::atomic<bool> SCHEDULE_PAUSED{false};
// True while the schedule allows no audio: outside every window, or inside "screen_only" windows
// only.
inline std::atomic<bool> SCHEDULE_AUDIO_PAUSED{false};
// True while protected (DRM) content is in front.
inline std::atomic<bool> DRM_CONTENT_PAUSED{false};
// The telemetry switch, written once at start-up.
inline std::atomic<bool> ANALYTICS_ENABLED{false};
// From the recording setting "recordWhileLocked", stored once at start-up: audio keeps recording
// while the screen is locked.
inline std::atomic<bool> RECORD_WHILE_LOCKED{false};

}  // namespace vistrel::events
