# Shared by the scripts that run the real binary: waiting for ready lines and starting
# the fake Ollama and the service. Callers set $dir to a fresh temporary directory
# holding data/, and kill $ollama_pid and $ekke_pid when they end.

# Waits (at most 20 s) for a line in a log file written by a background process.
wait_for_line() {  # file line pid
  for _ in $(seq 1 200); do
    grep -qxF "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || { echo "process $3 exited early:"; cat "$1"; return 1; }
    sleep 0.1
  done
  echo "timed out waiting for: $2"; cat "$1"; return 1
}

# The command prefix that runs a program in network namespace $1 (none when empty).
# `ip netns exec` execs the program, so $! is the program's own pid.
in_netns() {  # [namespace]
  [[ -n "${1:-}" ]] && echo "ip netns exec $1"
  return 0
}

# Starts the fake Ollama on 127.0.0.1:11434, where the binary looks for it.
start_fake_ollama() {  # script [network namespace]
  $(in_netns "${2:-}") node "$1" 11434 > "$dir/ollama.log" 2>&1 &
  ollama_pid=$!
  wait_for_line "$dir/ollama.log" "ready" "$ollama_pid"
}

# Starts the binary in $dir/data and waits until it serves MCP.
start_ekke_service() {  # binary [network namespace]
  (cd "$dir/data" && exec $(in_netns "${2:-}") "$1" > "$dir/ekke.out" 2> "$dir/ekke.err") &
  ekke_pid=$!
  wait_for_line "$dir/ekke.out" "MCP server ready at http://localhost:47821/mcp" "$ekke_pid" || { cat "$dir/ekke.err"; return 1; }
}
