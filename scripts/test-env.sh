# Sourced by scripts/test: starts the services the tests talk to and stops them again.
# Everything lives under one private folder; nothing here touches the user's session.
#   Xvfb (+ openbox)  -> DISPLAY, KORU_TEST_DISPLAY=1
#   D-Bus session     -> DBUS_SESSION_BUS_ADDRESS
#   gnome-keyring     -> KORU_TEST_SECRET_SERVICE=1 (Secret Service with an unlocked login keyring)
#   PulseAudio        -> PULSE_SERVER, KORU_TEST_PULSE=1 (null sink "koru_test", its monitor the default source)
# A service that cannot start is reported and its tests skip with a visible message.

koru_env_pids=()
koru_env_dir=""

koru_env_stop() {
  local pid
  for pid in "${koru_env_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${koru_env_pids[@]}"; do
    for _ in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  koru_env_pids=()
  [[ -n "$koru_env_dir" && -d "$koru_env_dir" ]] && rm -rf "$koru_env_dir"
  koru_env_dir=""
}

# PortAudio starts its JACK host API, and libjack opens a small database under
# /dev/shm/jack_db-UID. A process killed while holding its lock (a test stopped at its
# time limit, say) leaves it locked, and every later PortAudio start then hangs. When no
# process has the database open, nobody can be using it: it is removed, and libjack
# makes it anew.
koru_clear_stale_jack_db() {
  local db="/dev/shm/jack_db-$(id -u)" fd target
  [[ -d "$db" ]] || return 0
  for fd in /proc/[0-9]*/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    [[ "$target" == "$db"/* ]] && return 0
  done
  for fd in /proc/[0-9]*/maps; do
    grep -qF "$db/" "$fd" 2>/dev/null && return 0
  done
  rm -rf "$db" && echo "[test-env] removed the unused JACK database $db"
}

koru_env_start() {
  koru_clear_stale_jack_db
  koru_env_dir=$(mktemp -d /tmp/koru-test-env.XXXXXX)
  mkdir -p "$koru_env_dir/runtime" "$koru_env_dir/home"
  chmod 700 "$koru_env_dir/runtime"
  export XDG_RUNTIME_DIR="$koru_env_dir/runtime"
  unset WAYLAND_DISPLAY

  # X server on a free display.
  if command -v Xvfb >/dev/null; then
    local fifo="$koru_env_dir/displayfd"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -ac +extension XInputExtension \
      3>"$fifo" >"$koru_env_dir/xvfb.log" 2>&1 &
    koru_env_pids+=($!)
    for _ in $(seq 1 50); do [[ -s "$fifo" ]] && break; sleep 0.1; done
    if [[ -s "$fifo" ]]; then
      export DISPLAY=":$(head -n1 "$fifo")"
      export KORU_TEST_DISPLAY=1
      echo "[test-env] Xvfb on $DISPLAY"
      if command -v openbox >/dev/null; then
        HOME="$koru_env_dir/home" openbox >"$koru_env_dir/openbox.log" 2>&1 &
        koru_env_pids+=($!)
      fi
    else
      echo "[test-env] Xvfb did not start; tests that need X skip"
      unset DISPLAY
    fi
  fi

  # Private D-Bus session bus.
  if command -v dbus-daemon >/dev/null; then
    local out
    out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 \
      --address="unix:path=$koru_env_dir/runtime/bus" 2>/dev/null) || out=""
    if [[ -n "$out" ]]; then
      export DBUS_SESSION_BUS_ADDRESS=$(echo "$out" | sed -n 1p)
      koru_env_pids+=("$(echo "$out" | sed -n 2p)")
      echo "[test-env] D-Bus session at $DBUS_SESSION_BUS_ADDRESS"
    else
      echo "[test-env] no D-Bus session; tests that need it skip"
      unset DBUS_SESSION_BUS_ADDRESS
    fi
  fi

  # Secret Service: gnome-keyring with an unlocked login keyring, inside that session.
  # The daemon reads the login password from standard input: one empty line creates
  # and unlocks "login" (no input at all leaves it absent and every store fails).
  # --foreground keeps it our child, so we know its pid and can stop it.
  # The variable is set only after a real store and lookup through the service.
  if [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && command -v gnome-keyring-daemon >/dev/null; then
    HOME="$koru_env_dir/home" gnome-keyring-daemon --foreground --unlock --components=secrets \
      <<<"" >"$koru_env_dir/keyring.log" 2>&1 &
    local keyring_pid=$!
    koru_env_pids+=("$keyring_pid")
    local keyring_ok=""
    if command -v secret-tool >/dev/null; then
      for _ in $(seq 1 50); do
        kill -0 "$keyring_pid" 2>/dev/null || break
        if printf 'probe' | timeout 5 secret-tool store --label='koru test-env probe' koru-test-env probe 2>/dev/null &&
          [[ "$(timeout 5 secret-tool lookup koru-test-env probe 2>/dev/null)" == probe ]]; then
          timeout 5 secret-tool clear koru-test-env probe 2>/dev/null || true
          keyring_ok=1
          break
        fi
        sleep 0.1
      done
    fi
    if [[ -n "$keyring_ok" ]]; then
      export KORU_TEST_SECRET_SERVICE=1
      echo "[test-env] gnome-keyring (Secret Service) running"
    else
      unset KORU_TEST_SECRET_SERVICE
      echo "[test-env] gnome-keyring did not start (or secret-tool is missing); Secret Service tests skip"
    fi
  fi

  # PulseAudio with a null sink whose monitor is the default source.
  if command -v pulseaudio >/dev/null; then
    cat >"$koru_env_dir/ci.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$koru_env_dir/runtime/pulse-native
load-module module-null-sink sink_name=koru_test
set-default-sink koru_test
set-default-source koru_test.monitor
PA
    HOME="$koru_env_dir/home" pulseaudio -n -F "$koru_env_dir/ci.pa" --daemonize=no --exit-idle-time=-1 \
      --system=false --disallow-exit >"$koru_env_dir/pulse.log" 2>&1 &
    koru_env_pids+=($!)
    export PULSE_SERVER="unix:$koru_env_dir/runtime/pulse-native"
    for _ in $(seq 1 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    if pactl info >/dev/null 2>&1; then
      export KORU_TEST_PULSE=1
      echo "[test-env] PulseAudio null sink koru_test"
    else
      echo "[test-env] PulseAudio did not start; audio tests skip"
      unset PULSE_SERVER
    fi
  fi
}
