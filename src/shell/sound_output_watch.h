// Whether the sound server can take the HUD's cue sounds now. The web process plays them
// through GStreamer's PulseAudio sink, and WebKit waits on the web process's main
// thread, with no limit, for that sink to start playing. Against a server that answers
// but has no output (no sink), one that went away or came back under a sink made
// before, or one that stopped answering (stuck after a suspend, on a Bluetooth switch
// or a device that hangs), that wait never ends, and every page of the web process
// stops with it: no HUD, no status, an empty window after a resize. With no server at
// all the sink fails at once and WebKit falls back to another one (ALSA, or silence),
// which is harmless.
//
// The watch follows the server through libpulse on the GLib main loop (it never
// blocks): it connects, lists the sinks and listens for sinks coming and going, and
// tries again every couple of seconds while no server answers or after one went away.
// Before each cue the shell asks it whether the server still answers (`ask`); a server
// that leaves the question unanswered for a second is taken as not answering until it
// answers again. Main thread only; `on_change` is called on the main thread with each
// new answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

struct pa_context;
struct pa_glib_mainloop;
struct pa_operation;

namespace koru::shell {

enum class SoundOutput {
    unknown,    // not answered yet
    none,       // a server answers and has no sink
    present,    // a server answers with at least one sink
    no_server,  // no server to connect to
    silent,     // a server is there and leaves the connection or a question unanswered
};

// Whether a cue may be played with the output in this state.
inline bool cues_can_play(SoundOutput output) {
    return output == SoundOutput::present || output == SoundOutput::no_server;
}

// The same watch follows the server's inputs for the microphone: a source that
// appears, a change of the default source, and a server that comes (back) with one.
class SoundOutputWatch {
public:
    explicit SoundOutputWatch(std::function<void(SoundOutput)> on_change);
    ~SoundOutputWatch();
    SoundOutputWatch(const SoundOutputWatch&) = delete;
    SoundOutputWatch& operator=(const SoundOutputWatch&) = delete;

    // `on_new_input` is called on the main thread each time the server has a new input:
    // a source appeared, the default source changed, or a server came with a default
    // source after none answered or the one before went away. The server the watch
    // finds first at its start is not news.
    void set_on_new_input(std::function<void()> on_new_input) { on_new_input_ = std::move(on_new_input); }

    SoundOutput output() const { return output_; }

    // Asks the server a question that it answers at once while it runs; `then` is
    // called on the main thread with true when the answer comes within the limit, or
    // with false when the limit passes first (the output is then `silent` until the
    // server answers), when the connection is lost, or when there is no connection to
    // ask on. Never called once the watch is gone.
    void ask(std::function<void(bool answered)> then);

private:
    void connect();
    void drop_context();
    void on_state();
    void list_sinks();
    void on_sink_listed(int eol);
    void lost(SoundOutput output);
    void set(SoundOutput output);
    void send_question();
    void on_answer(bool answered);
    void on_no_answer();
    void tell_askers(bool answered);
    void drop_question();

    static void state_callback(pa_context* context, void* self);

    void ask_server_info();
    void on_server_info(const char* default_source);
    void new_input();

    std::function<void(SoundOutput)> on_change_;
    pa_glib_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_operation* listing_ = nullptr;
    int sinks_listed_ = 0;
    guint retry_ = 0;
    pa_operation* question_ = nullptr;  // the question out, if any
    guint answer_limit_ = 0;
    guint ask_again_ = 0;
    std::vector<std::function<void(bool)>> askers_;  // waiting for the question out
    SoundOutput output_ = SoundOutput::unknown;

    std::function<void()> on_new_input_;
    pa_operation* server_info_ = nullptr;
    // The default source the connected server named last; nullopt until it answered.
    std::optional<std::string> default_source_;
    // Tries to connect so far: a connection after the first try follows a time
    // without a server.
    int connects_ = 0;
};

}  // namespace koru::shell
