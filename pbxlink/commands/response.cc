#include "pbxlink/commands/response.h"

namespace pbxlink {

namespace {

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string Response::Json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["result"] = Result;
  if (No != 0) j["no"] = No;
  if (Total != 0) j["total"] = Total;
  if (Data) j["data"] = *Data;
  return dump(j);
}

std::string success() { return R"({"result":"Success"})"; }

std::string successWith(nlohmann::ordered_json data) {
  return Response{"Success", 0, 0, std::move(data)}.Json();
}

std::string wrapPiece(int no, int total, nlohmann::ordered_json data) {
  return Response{"Success", no, total, std::move(data)}.Json();
}

std::string wrapError(std::string_view error) {
  return Response{"Error: " + std::string(error), 0, 0, std::nullopt}.Json();
}

}  // namespace pbxlink
