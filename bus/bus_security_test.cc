// The bus client against real nats-servers that demand a user and password, a token, or TLS
// with client certificates (a throwaway CA made with openssl for each run).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "testing/nats_server.h"
#include "testing/temp_dir.h"

namespace bus {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  Security security;
  bool connects;
  const char* error;  // a part of the error text when it does not connect
};

// Connects with `c.security` and, when that should work, proves the connection carries a
// request and its reply.
void Check(const testing_support::NatsServer& nats, const Case& c) {
  SCOPED_TRACE(c.name);
  std::unique_ptr<Queue> q = New("nats");
  q->SetSecurity(c.security);
  base::Status st = q->Connect(nats.Host(), std::to_string(nats.Port()));
  if (!c.connects) {
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message.find(c.error), std::string::npos) << st.error().message;
    return;
  }
  ASSERT_TRUE(st.has_value()) << st.error().message;
  ASSERT_TRUE(q->RegisterRPC("sec.echo", [](const Request& r) { return "re:" + r.Data; }).has_value());
  auto reply = q->Request("sec.echo", "hi", 5s);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(*reply, "re:hi");
}

Security UserPassword(std::string user, std::string password) {
  Security s;
  s.user = std::move(user);
  s.password = std::move(password);
  return s;
}

TEST(QueueSecurityTest, UserAndPassword) {
  testing_support::NatsServer nats;
  nats.SetExtraArgs({"--user", "pbx", "--pass", "s3cret-pass"});
  ASSERT_TRUE(nats.Start().has_value());
  const Case kCases[] = {
      {"right password", UserPassword("pbx", "s3cret-pass"), true, ""},
      {"wrong password", UserPassword("pbx", "wrong"), false, "Authorization Violation"},
      {"unknown user", UserPassword("nobody", "s3cret-pass"), false, "Authorization Violation"},
      {"no credentials", Security{}, false, "Authorization Violation"},
  };
  for (const Case& c : kCases) Check(nats, c);
}

TEST(QueueSecurityTest, Token) {
  testing_support::NatsServer nats;
  nats.SetExtraArgs({"--auth", "tok-123"});
  ASSERT_TRUE(nats.Start().has_value());
  Security right;
  right.token = "tok-123";
  Security wrong;
  wrong.token = "tok-999";
  const Case kCases[] = {
      {"right token", right, true, ""},
      {"wrong token", wrong, false, "Authorization Violation"},
      {"no token", Security{}, false, "Authorization Violation"},
  };
  for (const Case& c : kCases) Check(nats, c);
}

// A CA, a server certificate for 127.0.0.1 and a client certificate, all signed by the CA, and
// a second CA that signed nothing here.
class Pki {
 public:
  bool Make() {
    std::ofstream(dir_.File("server.ext")) << "subjectAltName=IP:127.0.0.1\n";
    const std::vector<std::string> kSteps = {
        Key("ca") + " && " + SelfSigned("ca", "test-ca"),
        Key("other-ca") + " && " + SelfSigned("other-ca", "other-ca"),
        Key("server") + " && " + Request("server", "127.0.0.1") + " && " +
            Sign("server", "-extfile server.ext"),
        Key("client") + " && " + Request("client", "pbxlink") + " && " + Sign("client", ""),
    };
    for (const std::string& step : kSteps) {
      std::string cmd = "cd '" + dir_.Path().string() + "' && " + step + " >>openssl.log 2>&1";
      if (std::system(cmd.c_str()) != 0) return false;
    }
    return true;
  }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  static std::string Key(const std::string& n) {
    return "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + n + ".key";
  }
  static std::string SelfSigned(const std::string& n, const std::string& cn) {
    return "openssl req -x509 -new -key " + n + ".key -out " + n + ".pem -days 2 -subj /CN=" + cn;
  }
  static std::string Request(const std::string& n, const std::string& cn) {
    return "openssl req -new -key " + n + ".key -out " + n + ".csr -subj /CN=" + cn;
  }
  static std::string Sign(const std::string& n, const std::string& extra) {
    return "openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " +
           n + ".pem -days 2 " + extra;
  }

  testing_support::TempDir dir_;
};

TEST(QueueSecurityTest, TlsWithClientCertificates) {
  Pki pki;
  ASSERT_TRUE(pki.Make()) << "openssl failed, see " << pki.File("openssl.log");
  testing_support::NatsServer nats;
  nats.SetExtraArgs({"--tls", "--tlscert", pki.File("server.pem"), "--tlskey",
                     pki.File("server.key"), "--tlscacert", pki.File("ca.pem"), "--tlsverify"});
  ASSERT_TRUE(nats.Start().has_value());

  Security full;
  full.ca_file = pki.File("ca.pem");
  full.cert_file = pki.File("client.pem");
  full.key_file = pki.File("client.key");
  Security no_client_cert;
  no_client_cert.ca_file = pki.File("ca.pem");
  Security wrong_ca = full;
  wrong_ca.ca_file = pki.File("other-ca.pem");
  Security missing_file = full;
  missing_file.ca_file = pki.File("absent.pem");
  const Case kCases[] = {
      {"CA and client certificate", full, true, ""},
      {"no client certificate", no_client_cert, false, ""},
      {"server signed by another CA", wrong_ca, false, "SSL"},
      {"CA file missing", missing_file, false, "absent.pem"},
      {"plain connection", Security{}, false, ""},
  };
  for (const Case& c : kCases) Check(nats, c);
}

}  // namespace
}  // namespace bus
