-- wrk script: POST /api/v1/messages, one classic CAN frame per request on
-- the channel in ZM_CHANNEL. With ZM_KEYED=1 every request carries its own
-- Idempotency-Key (thread number and counter), so each one takes a table
-- entry and stores its answer, as a client that may retry would.
local channel = os.getenv("ZM_CHANNEL") or "20001/0"
local keyed = os.getenv("ZM_KEYED") == "1"
local body = '{"channel":"' .. channel .. '","id":"0x123","data":"0102030405060708"}'
local counter = 0
thread_id = 0
local threads = 0

function setup(thread)
   threads = threads + 1
   thread:set("thread_id", threads)
end

function request()
   local headers = {["Content-Type"] = "application/json"}
   if keyed then
      counter = counter + 1
      headers["Idempotency-Key"] = "bench-" .. thread_id .. "-" .. counter
   end
   return wrk.format("POST", "/api/v1/messages", headers, body)
end

local statuses = {}
function response(status, headers, body)
   statuses[status] = (statuses[status] or 0) + 1
end
