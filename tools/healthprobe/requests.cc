// Requests to the services (HTTPS with the server's certificate, or plain
// HTTP to the server's local services) and the probes built on them; the
// server name and the database settings.
#include <regex>

#include "config/common/config.h"
#include "platform/base/files.h"
#include "platform/base/fmt.h"
#include "platform/base/text.h"
#include "platform/http/http.h"
#include "shared/tlscipher/tlscipher.h"
#include "tools/healthprobe/healthprobe.h"

namespace healthprobe {

namespace http = platform::http;

// Requests pass through three layers: the transport performs one HTTP exchange and records the
// stage it reached, Exchange turns that outcome into a Reply and prints the message chosen for the
// operation and program, and the Make... methods and PutDataToES choose the call and the messages.
// The probes for services, gateway and infra nodes then judge the reply's code or body. ServerName
// and ReadDBSettings stand apart: one reads the certificate's subject through openssl, the other
// reads stored parameters and decrypts the password. The program given to the constructor decides
// much of the wording and some of the results.
Toolkit::Toolkit(Program program, Deps deps) : program_(program), deps_(std::move(deps)) {}

// ---- the transport -------------------------------------------------------------------

Transport NewTransport(const Paths& paths, std::chrono::milliseconds limit) {
  // Paths and limit are captured by value, because the function outlives this call. The
  // certificate files are read again for each TLS request, so replaced files take effect without a
  // new transport.
  return [paths, limit](const HttpCall& call) {
    HttpOutcome o;
    http::ClientOptions opts;
    // Requests go straight to the target, whatever proxy the environment may name.
    opts.proxy = http::ProxyMode::None;
    if (call.tls) {
      // The contents are not used here; initTLS is given the path again. The separate read lets an
      // unreadable CA be reported as its own stage, apart from trouble with the key pair.
      auto ca = platform::ReadFile(paths.root_ca);
      if (!ca.ok()) {
        o.stage = HttpOutcome::Stage::CaUnreadable;
        o.err = ca.err();
        return o;
      }
      auto tls = common::initTLS(paths.root_ca, paths.server_cert, paths.server_key);
      if (!tls.ok()) {
        o.stage = HttpOutcome::Stage::KeyPairUnreadable;
        o.err = tls.err();
        return o;
      }
      const auto policy = tlscipher::readTLSConfig("server");
      // Leaves only the configured CA to vouch for a peer; certificates from public authorities do
      // not count.
      opts.tls.system_roots = false;
      opts.tls.ca_pem = tls->ca_pem;  // may hold none: then no peer is trusted
      // The server's own certificate and key serve as the client's identity in the handshake.
      opts.tls.client_cert_file = tls->cert_file;
      opts.tls.client_key_file = tls->key_file;
      opts.tls.min_version = policy.MinVersion;
      opts.tls.max_version = policy.MaxVersion;
    }
    auto client = http::Client::New(opts);
    if (!client.ok()) {
      o.stage = HttpOutcome::Stage::NoReply;
      o.err = client.err();
      return o;
    }
    http::Request req;
    req.method = call.method;
    req.url = (call.tls ? "https://" : "http://") + call.target;
    req.body = call.body;
    if (call.json_body) req.headers.Set("Content-Type", "application/json");
    // An absolute point in time, fixed after the certificate files are read, so that work does not
    // use up the limit.
    req.deadline = std::chrono::steady_clock::now() + limit;
    // Stays 0 until headers arrive, which is how a reply that broke off is told from no reply at
    // all.
    int status = 0;
    std::string body;
    // Notes the status as soon as it is known, since a failed Do gives no response object to read
    // it from.
    req.on_headers = [&status](int s, const http::Headers&) {
      status = s;
      return true;
    };
    req.body_sink = [&body](std::string_view chunk) {
      body.append(chunk);
      return true;
    };
    auto resp = (*client)->Do(req);
    if (resp.ok()) {
      o.stage = HttpOutcome::Stage::Replied;
      o.status = resp->status;
      // The body of a 2xx reply is what the sink gathered; for another status, such as 404, it is
      // taken from the response object.
      o.body = resp->status >= 200 && resp->status < 300 ? std::move(body) : std::move(resp->body);
      return o;
    }
    // The error is kept even when the stage below becomes Replied; Exchange recognises a
    // broken-off body by that pair.
    o.err = resp.err();
    if (status != 0) {
      // The reply came; its body broke off.
      o.stage = HttpOutcome::Stage::Replied;
      o.status = status;
      o.body = std::move(body);
    } else if (http::IsKind(resp.err(), http::ErrorKind::InvalidRequest)) {
      o.stage = HttpOutcome::Stage::NotBuilt;
    } else {
      o.stage = HttpOutcome::Stage::NoReply;
    }
    return o;
  };
}

// ---- request operations ----------------------------------------------------------------

namespace {

// What one request operation prints at each stage ("" for nothing, null for
// a stage it cannot reach). %s takes the target, %v the error.
struct Messages {
  // These first two stages arise only for TLS calls, so the plain operation of Health holds null
  // here.
  const char* ca;
  const char* key_pair;
  const char* not_built;
  const char* no_reply;
  bool report_read_error;  // "data read error: %v" on standard error
  bool read_error_fails;   // a body that breaks off turns the result into 500
};

// Health names each failed stage on the console. A body that breaks off is mentioned on standard
// error, but the received status still stands.
constexpr Messages kHealthSecure{"CA Cert not found.\n", "Error Loading Servercert & Serverkey.\n",
                                 "Error creating HTTP request to %s. due to %v\n",
                                 "Error making HTTP request to %s due to %v ", true, false};
constexpr Messages kHealthPlain{nullptr, nullptr, "Error creating HTTP request to %s. due to %v\n",
                                "Error making HTTP request to %s due to %v ", true, false};
constexpr Messages kHealthWithData{"CA Cert not found.\n", "Error Loading Servercert & Serverkey.\n",
                                   "Error creating HTTP request to %s. due to %v\n",
                                   "Error making HTTP request to %s. due to %v\n", true, false};
// These texts have no verbs, so neither target nor error appears in them.
constexpr Messages kHealthPut{"CA Cert not found.\n", "Error Loading Servercert & Serverkey.\n",
                              "Error creating HTTP request.\n", "Error making HTTP request.\n", true, false};
// Dashboard prints nothing for a failed stage; its operations differ only in how they treat a body
// that breaks off. This one passes it on without a word.
constexpr Messages kDashboardSecure{"", "", "", "", false, false};
constexpr Messages kDashboardPlain{"", "", "", "", true, false};
// The only set in which a broken-off body overrides the status received: even a 200 then counts as
// a failure.
constexpr Messages kDashboardWithData{"", "", "", "", false, true};

// Makes the call once, without a retry. A stage without a reply falls through to the default
// Reply, so callers see a failure code and need not know the stage.
Reply Exchange(const Toolkit& t, const HttpCall& call, const Messages& m) {
  HttpOutcome o = t.deps().transport(call);
  auto say = [&](const char* format) {
    if (!format || !*format) return;
    const std::string_view f(format);
    // Text without a verb goes out as it stands; otherwise target and error are passed in that
    // order, which the formats must follow.
    t.console().Out(f.find('%') == std::string_view::npos ? std::string(f)
                                                          : platform::Sprintf(f, call.target, o.err));
  };
  switch (o.stage) {
    case HttpOutcome::Stage::Replied:
      // An error together with Replied means that the headers came and the body did not finish.
      if (o.err) {
        if (m.report_read_error) t.console().Err(platform::Sprintf("data read error: %v", o.err));
        if (m.read_error_fails) return Reply{};
      }
      // After a tolerated read error the body may be only the part that arrived, so a decoder must
      // be ready for incomplete text.
      return Reply{o.status, std::move(o.body)};
    case HttpOutcome::Stage::CaUnreadable:
      if (m.ca && *m.ca) t.console().Out(m.ca);
      break;
    case HttpOutcome::Stage::KeyPairUnreadable:
      if (m.key_pair && *m.key_pair) t.console().Out(m.key_pair);
      break;
    case HttpOutcome::Stage::NotBuilt:
      say(m.not_built);
      break;
    case HttpOutcome::Stage::NoReply:
      say(m.no_reply);
      break;
  }
  return Reply{};
}

}  // namespace

Reply Toolkit::MakeSecureReq(const std::string& target, const std::string& method) const {
  return Exchange(*this, {true, target, method, "", false},
                  program_ == Program::Health ? kHealthSecure : kDashboardSecure);
}

Reply Toolkit::MakeNonSecureReq(const std::string& target, const std::string& method) const {
  return Exchange(*this, {false, target, method, "", false},
                  program_ == Program::Health ? kHealthPlain : kDashboardPlain);
}

// The body is sent without a JSON content type, as the last field of the call is false.
Reply Toolkit::MakeSecureReqWithData(const std::string& target, const std::string& method,
                                     const std::string& body) const {
  return Exchange(*this, {true, target, method, body, false},
                  program_ == Program::Health ? kHealthWithData : kDashboardWithData);
}

Reply Toolkit::PutDataToES(const std::string& target, const std::string& method) const {
  // The only operation that marks its body as JSON. It has one set of messages, so Dashboard
  // prints Health's texts here too.
  return Exchange(*this, {true, target, method, kPutSettingsBody, true}, kHealthPut);
}

// ---- probes ------------------------------------------------------------------------------

int Toolkit::ProbeLiveness(const CoreService& s, const std::string& server_name) const {
  const std::string address = CoreAddress(s, server_name);
  // The flag is read through a pointer at each probe, so the choice between plain HTTP and TLS
  // follows its current value.
  return (*s.local ? MakeNonSecureReq(address, "POST") : MakeSecureReq(address, "POST")).code;
}

// Prints nothing itself: the format and the name go back in the ServiceStatus. Any code other than
// 200, even 204, is reported as 500.
ServiceStatus Toolkit::CheckGatewayHealth(const GatewayService& s, const std::string& server_name) const {
  const std::string name = program_ == Program::Health ? s.short_name : s.display;
  Reply r = MakeSecureReq(server_name + ":8343" + s.path, "GET");
  if (r.code == 200) return ServiceStatus{200, "Gateway Cluster %s : OK\n", name, 0};
  return ServiceStatus{500, "", name, 0};
}

// Asks the listed hosts in turn, and the first to answer 200 settles the matter. If none does, out
// keeps the values the caller passed in.
void Toolkit::CheckInfraNodesHealth(const std::string& zk_list, InfraNodes& out) const {
  for (const std::string& entry : platform::SplitAll(zk_list, ',')) {
    // Drops the port: "zk1:2181" gives "zk1". Without a colon find returns npos and the whole
    // entry is the host.
    const std::string host = entry.substr(0, entry.find(':'));
    Reply r = MakeSecureReqWithData(host + ":8105/api/v1/config/checkinfranodes", "POST", "");
    if (r.code != 200) continue;
    auto status = DecodeInfraNodesStatus(r.body);
    // A 200 that cannot be decoded also ends the search. Health prints the error and leaves out
    // untouched, while Dashboard records the quorum as lost.
    if (!status.ok()) {
      if (program_ == Program::Health) {
        console().Out(platform::Sprintf("Unable to decode Infranodescheck response from %s : %v", host, status.err()));
      } else {
        out.quorum = false;
      }
      return;
    }
    if (program_ == Program::Health) out.nodes_down = status->nodesdown;
    // The quorum flag is only ever cleared here, so it must hold true beforehand for a good answer
    // to read as true.
    if (!QuorumHolds(status->nodescount, status->nodesready)) out.quorum = false;
    return;
  }
}

const char* Toolkit::SearchIndex() const {
  return program_ == Program::Health ? "insights_file_info" : "fernwhisk_md";
}

Reply Toolkit::GetSearchSettings(const std::string& entry) const { return MakeSecureReq(entry + "/_settings", "GET"); }

// ---- server name and database settings ----------------------------------------------------

std::string Toolkit::ServerName() const {
  // The name comes from the subject of the server certificate. Both failure paths that give up
  // return "", so callers must expect an empty name.
  auto r = RunCommand({"openssl", "x509", "-noout", "-subject", "-in", deps_.paths.server_cert});
  if (r.Failed() || !r.err.empty()) {
    // Standard error is preferred; the run's own error fills in when nothing was written there.
    std::string why = r.err.empty() && r.error ? r.error->Error() : r.err;
    console().Outln(platform::Sprintf("Unable to read the subject of %s: %s", deps_.paths.server_cert,
                                      std::string(platform::TrimChars(why, " \t\r\n"))));
    // Dashboard stops here. Health goes on with whatever was printed, so a mere warning does not
    // lose the name, but a run without output also prints the "CN not found" message.
    if (program_ == Program::Dashboard) return "";
  }
  const std::string subject(platform::TrimChars(r.out, " \t\r\n\v\f"));
  // Takes the text after "CN =" up to the next comma: "subject=C = DE, CN = node1, O = X" gives
  // "node1". Being static, the pattern is compiled once.
  static const std::regex cn(R"(CN\s*=\s*([^,]+))");
  std::smatch m;
  if (std::regex_search(subject, m, cn)) return m[1].str();
  console().Out(platform::Sprintf("Input: %s\nCN not found\n\n", subject));
  return "";
}

// A parameter that cannot be read is reported and skipped, and the rest are still tried. The
// result may therefore be partly filled, with no sign of it besides the console text.
DBSettings Toolkit::ReadDBSettings() const {
  DBSettings s;
  const bool health = program_ == Program::Health;
  // Health's text is a format that takes the error, while Dashboard's is plain text with the error
  // appended and a line end added.
  auto report = [&](const char* health_text, const char* dashboard_text, const platform::Error& err) {
    if (health) {
      console().Out(platform::Sprintf(health_text, err));
    } else {
      console().Outln(std::string(dashboard_text) + " " + platform::ErrorText(err));
    }
  };
  auto param = [&](const char* key, std::string& into, const char* health_text, const char* dashboard_text) {
    auto v = deps_.store.get_param(key);
    if (v.ok()) {
      // Assigned only on success, so a failed read leaves the field as DBSettings set it up.
      into = *v;
    } else {
      report(health_text, dashboard_text, v.err());
    }
  };
  // The stored password is read, then opened once with the KEXO key (which
  // the opening loads on first use); each step has its own message.
  auto password = [&](const char* read_health, const char* read_dashboard, const char* open_health,
                      const char* open_dashboard) {
    // Without the stored value there is nothing to decrypt, so a failure here ends with a single
    // message.
    auto sealed = deps_.store.get_param("DB_CRED");
    if (!sealed.ok()) {
      report(read_health, read_dashboard, sealed.err());
      return;
    }
    auto clear = deps_.store.decrypt(*sealed);
    if (!clear.ok()) {
      report(open_health, open_dashboard, clear.err());
      return;
    }
    // Reached only when both steps worked; the sealed form never ends up in the settings.
    s.password = *clear;
  };
  // The branches differ in order as well as wording, and the order of reads is the order in which
  // messages appear. Each passes "" for the other program's texts, which report does not use.
  if (health) {
    param("dbsecure", s.secure, "Error getting Database Secure flag %v", "");
    param("dbclientca", s.ca, "Error getting Database Client CA %v", "");
    param("dbclientcert", s.cert, "Error getting Database Client cert %v", "");
    param("dbclientkey", s.key, "Error getting Database Client key %v", "");
    param("dbuser", s.user, "Error getting Database User %v", "");
    param("dburi", s.uri, "Error getting Database URI %v", "");
    password("Error getting Database pass %v", "", "Error decrypting Database pass %v", "");
  } else {
    // This branch does not read "dburi", so s.uri keeps its initial value for Dashboard.
    param("dbuser", s.user, "", "Unable to get dbuser ");
    password("", "Unable to get enc db pass ", "", "Unable to get db pass ");
    param("dbsecure", s.secure, "", "Unable to get dbsecure ");
    param("dbclientca", s.ca, "", "Unable to get db client ca ");
    param("dbclientcert", s.cert, "", "Unable to get db client cert ");
    param("dbclientkey", s.key, "", "Unable to get db client key ");
  }
  return s;
}

}  // namespace healthprobe
