-- wrk script for POST /api/search. Environment: PROBE_TOKEN, PROBE_KIND:
--   "fixed"    one query, so every request after the first is a cache hit;
--   "rotating" a round of twelve words, so the one-entry cache never holds the next one (fresh scans);
--   "random"   a random three-letter word per request (fresh scans, most matching little).
local token = os.getenv("PROBE_TOKEN")
local kind = os.getenv("PROBE_KIND") or "fixed"
local words = {"report", "notes", "data", "image", "area", "prep", "repo", "final", "draft", "txt", "r", "re"}
local counter = 0
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("thread_id", threads)
end

function init(args)
  math.randomseed(20261218 + (thread_id or 0))
end

local function word()
  if kind == "fixed" then return "report" end
  counter = counter + 1
  if kind == "rotating" then return words[(counter % #words) + 1] end
  local letters = "abcdefghijklmnopqrstuvwxyz"
  local out = ""
  for _ = 1, 3 do
    local i = math.random(1, #letters)
    out = out .. letters:sub(i, i)
  end
  return out
end

function request()
  local body = string.format('{"mode":"wildcard","search_content":"%s","case_sensitive":false,"kind":0,'
    .. '"search_by":"name","sort_by":"name","sort_asc":true,"start":0,"end":49}', word())
  return wrk.format("POST", "/api/search",
    {["Content-Type"] = "application/json", ["Authorization"] = token}, body)
end
