-- wrk script shared by the service benchmarks.
--
-- With BODY_FILE set in the environment every request is a POST of that
-- file as JSON; otherwise the URL is fetched with GET. done() prints one
-- line that the shell scripts read:
--   RESULT requests=N seconds=S rps=R p50_ms=X p95_ms=Y non2xx=N errors=N
-- (non2xx: answers with a status of 400 or more, as wrk itself counts them;
-- errors: connect, read, write and time-out failures, which never reached
-- a status line). There is no per-answer callback: one would make wrk copy
-- every body into Lua, which costs more than reading it, and the figures
-- would measure the client.

local body_file = os.getenv("BODY_FILE")
if body_file ~= nil and body_file ~= "" then
  local f = assert(io.open(body_file, "rb"))
  wrk.method = "POST"
  wrk.body = f:read("*a")
  wrk.headers["Content-Type"] = "application/json"
  f:close()
end

function done(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "RESULT requests=%d seconds=%.3f rps=%.2f p50_ms=%.1f p95_ms=%.1f non2xx=%d errors=%d\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50) / 1000, latency:percentile(95) / 1000,
    e.status, e.connect + e.read + e.write + e.timeout))
end
