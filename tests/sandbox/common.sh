# Sourced by the sandboxes in this folder: the checks and waits they share.
# Every wait polls with a deadline a busy CI machine can meet
# (KESTRUNE_SANDBOX_WAIT seconds per part, default 120), and a part that
# never comes is named.

sandbox_name=${0##*/}
sandbox_wait=${KESTRUNE_SANDBOX_WAIT:-120}

# need TOOL PACKAGE: stops with one line naming the Debian package when TOOL is missing.
need() {
  command -v "$1" >/dev/null 2>&1 && return 0
  echo "$sandbox_name: $1 is missing: install the Debian package $2 (scripts/install-deps does)" >&2
  exit 2
}

# fail MESSAGE: the one line that says which part did not come.
fail() {
  echo "$sandbox_name: $*" >&2
  exit 2
}

# wait_for PID COMMAND...: polls COMMAND until it succeeds. Gives up when the
# deadline passes or when process PID (the part being waited for) has ended.
wait_for() {
  local pid=$1 deadline=$((SECONDS + sandbox_wait))
  shift
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)) || { [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; }; then
      "$@" >/dev/null 2>&1   # one last look: it may have come as the time ran out
      return
    fi
    sleep 0.05
  done
}

# why PID LOG: what to say about a part that did not come.
why() {
  local state="still not ready after ${sandbox_wait} s"
  kill -0 "$1" 2>/dev/null || state="it ended"
  local last
  last=$(tail -n 1 "$2" 2>/dev/null || true)
  echo "$state${last:+: $last}"
}

# start_system_bus DIR: a throw-away system bus listening in DIR, open to
# every user and call; DBUS_SYSTEM_BUS_ADDRESS points at it. Its pid is left
# in DIR/dbus.pid.
start_system_bus() {
  local dir=$1
  cat >"$dir/bus.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$dir/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/>
<allow send_type="method_call"/><allow send_type="signal"/><allow send_type="method_return"/><allow send_type="error"/>
<allow receive_type="method_call"/><allow receive_type="signal"/><allow receive_type="method_return"/><allow receive_type="error"/>
</policy></busconfig>
XML
  # --fork returns once the bus listens.
  dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid >"$dir/dbus.pid" 2>"$dir/dbus.log" ||
    fail "the system bus did not start: $(tail -n 1 "$dir/dbus.log")"
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
}

# stop_system_bus DIR
stop_system_bus() {
  [[ -s $1/dbus.pid ]] && kill "$(cat "$1/dbus.pid")" 2>/dev/null || true
}

# has_owner BUS NAME: true when NAME is owned on the --system or --session bus.
has_owner() {
  dbus-send "--$1" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$2" 2>/dev/null | grep -q 'boolean true'
}
