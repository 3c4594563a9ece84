-- wrk script for POST /api/search. Environment: SEARCH_TOKEN, SEARCH_MODE ("wildcard" or "regex"),
-- SEARCH_QUERY (JSON-escaped), SEARCH_FRESH ("1": every request gets its own handler_profile, which
-- only takes part in the cache key, so each request scans the index; otherwise repeats hit the cache).
local token = os.getenv("SEARCH_TOKEN")
local mode = os.getenv("SEARCH_MODE") or "wildcard"
local query = os.getenv("SEARCH_QUERY") or "report"
local fresh = os.getenv("SEARCH_FRESH") == "1"
local counter = 0
local thread_id = 0
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("thread_id", threads)
end

function request()
  counter = counter + 1
  local profile = ""
  if fresh then profile = string.format(',"handler_profile":"t%d-%d"', thread_id, counter) end
  local body = string.format('{"mode":"%s","search_content":"%s","case_sensitive":false,"kind":0,"search_by":"name",'
    .. '"sort_by":"name","sort_asc":true,"start":0,"end":49%s}', mode, query, profile)
  return wrk.format("POST", "/api/search",
    {["Content-Type"] = "application/json", ["Authorization"] = token}, body)
end
