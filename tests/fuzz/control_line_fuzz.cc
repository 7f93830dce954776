// Feeds arbitrary bytes to the control protocol's request decoder, as a client can.
// A line it accepts must survive the client's encoding unchanged, and every reply
// built from its fields must be one JSON object the client reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ctl/client.h"
#include "daemon/protocol.h"

namespace {

using namespace ordaline;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<request> req = decodeRequest(line);
  if (!req) return 0;

  // The client's encoding of the same fields decodes to the same request.
  SecretString again = ctl::requestLine(req->Op, req->Name, req->Config.view());
  std::optional<request> back = decodeRequest(again.view());
  require(back.has_value());
  require(back->Op == req->Op && back->Name == req->Name &&
          back->Config.view() == req->Config.view());

  // Texts from a request end up in replies (error messages quote names): the reply
  // stays one readable line whatever they hold.
  response r;
  r.OK = req->Op.empty();
  r.Error = req->Op;
  r.Running = {req->Name};
  r.Version = req->Name;
  std::string encoded = encodeResponse(r);
  require(encoded.find('\n') == std::string::npos);
  Result<ctl::reply> read = ctl::parseReply(encoded);
  require(!read.err);
  require(read.value.ok == r.OK);
  return 0;
}
