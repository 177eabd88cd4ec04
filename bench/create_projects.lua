-- wrk: every request creates a project of a name no other request used (the thread, the start time, a
-- random number and a counter), beginning with QX_BENCH_PROJECT_PREFIX ("load" by default).
-- Headers given to wrk.format replace those of the command line: the content type joins them instead.
wrk.headers["Content-Type"] = "application/json"
local prefix = os.getenv("QX_BENCH_PROJECT_PREFIX") or "load"
local counter = 0
local tag = ""
local threads = 0
setup = function(thread)
  threads = threads + 1
  thread:set("id", threads)
end
init = function() tag = tostring(id) .. "_" .. tostring(os.time()) .. "_" .. tostring(math.random(1000000)) end
request = function()
  counter = counter + 1
  local body = string.format('{"name":"%s_%s_%d","description":"%s"}', prefix, tag, counter, prefix)
  return wrk.format("POST", nil, nil, body)
end
