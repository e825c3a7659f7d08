// Real-time scheduling for the thread that receives audio buffers. The capture
// backends call make_current_thread_realtime_audio on their capture thread before it
// handles its first buffer; the capture benchmark calls it on its capture loop by the
// same rule. Where the system does not allow it, the thread carries on as it was.
// Called on the thread concerned; any thread may call it.
#pragma once

namespace koru::platform {

// Asks for real-time scheduling of the calling thread, for audio. Other threads,
// including those the calling thread starts later, keep their priority. True when the
// calling thread runs under real-time scheduling afterwards (also when it already did).
bool make_current_thread_realtime_audio();

// True when the calling thread runs under real-time scheduling.
bool current_thread_is_realtime();

}  // namespace koru::platform
