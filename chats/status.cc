#include "base/status_record.h"
#include "chats/service.h"

namespace chats {

std::string_view StatusText(ServiceStatus s) {
  switch (s) {
    case ServiceStatus::QRCode: return "qrcode";
    case ServiceStatus::Authenticated: return "authenticated";
    case ServiceStatus::Error: return "error";
    case ServiceStatus::Ok: return "ok";
    default: return "init";
  }
}

std::string myUptime(std::chrono::nanoseconds d) {
  return base::UptimeText(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace chats
