# Shell functions the benchmark scripts share; sourced, not run.

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Waits up to 10 s for something to accept on the port.
wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing accepts on port $1 after 10 s" >&2
  return 1
}

# A field of a load client's output line ("name=value name=value ..."):
#   client_field <line> <name>
client_field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

# An awk expression printed with a printf format: calculate <format> <expression>
calculate() { awk "BEGIN { printf \"$1\", $2 }"; }

# The server's processor time per message it sent, in µs, from a load
# client's line taken with server=PID: cpu_us <line> <messages>
cpu_us() { calculate %.1f "$(client_field "$1" server_cpu_s) * 1000000 / ($2)"; }

# The token of a provisioning API "authenticate" call as admin:
#   authenticate <port> <password>
authenticate() {
  python3 - "$1" "$2" <<'EOF'
import json, sys, urllib.request
port, password = sys.argv[1:3]
body = json.dumps({"action": "authenticate", "username": "admin", "password": password}).encode()
with urllib.request.urlopen(f"http://127.0.0.1:{port}/", body, timeout=10) as response:
    reply = json.load(response)
if reply.get("status") != "success":
    sys.exit(f"authenticate failed: {reply}")
print(reply["token"])
EOF
}

# Gives admin a new password through the running daemon and prints it:
#   reset_password <kx-server binary>     (KX_SERVER_ROOT and KX_SERVER_LISTEN as the daemon's)
# The daemon listens before it has written its reset token, so the first
# tries may come too early.
reset_password() {
  local output
  for _ in $(seq 50); do
    if output=$("$1" reset-password admin 2>&1); then
      echo "$output"
      return 0
    fi
    sleep 0.2
  done
  echo "reset-password failed for 10 s: $output" >&2
  return 1
}
