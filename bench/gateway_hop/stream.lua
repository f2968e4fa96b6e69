-- wrk: streamed chat completions that each last a while, so that every connection holds
-- one open stream (the memory of the hop under that many streams).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"' .. (os.getenv("BENCH_MODEL") or "bench-model") ..
  '","messages":[{"role":"user","content":"Say hello."}],"stream":true,' ..
  '"stream_events":' .. (os.getenv("BENCH_STREAM_EVENTS") or "100") ..
  ',"stream_gap_ms":' .. (os.getenv("BENCH_STREAM_GAP_MS") or "20") .. '}'
