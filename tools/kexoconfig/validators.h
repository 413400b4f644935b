// The settings checks: each proves that one group of the run's settings
// reaches a live service (the SQL database, the search engine, ZooKeeper,
// Kafka, the LDAP directory) and changes nothing there. Each opens its own
// connection and closes it again, except the LDAP bind, whose connection
// stays open for the directory configuration.
#pragma once

#include <memory>
#include <string>

#include "config/common/config.h"
#include "microservices/common/crypt/crypt.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/ldap/ldap.h"
#include "tools/kexoconfig/configlog.h"
#include "tools/kexoconfig/settings.h"

namespace kexoconfig {

// The client TLS material of the checks: the certificates of
// CA_CERTIFICATE_PATH as the only trusted CAs (a file without any trusts
// nothing), SERVER_CERTIFICATE_PATH with SERVER_KEY_PATH as the client
// certificate. An unreadable CA file or a pair that does not load is
// returned.
platform::Result<common::TLSClientConfig> initTLS(const RunSettings& s);

// Connects to DB_URI as DB_USER (MySQL for host:port, SQL Server
// otherwise; server level) and pings it: without TLS, or with the secure
// settings given (the stored ones the database layers connect with). With
// an empty DB_PASS the stored password is taken (the RSA pair and the KEXO
// key are loaded for it) and becomes DB_PASS of s.
platform::Error validateDBCred(RunSettings& s, const crypt::DBSecureInfo* secure = nullptr);

// GET on "https://" (ES_SECURE_MODE "yes" in any letter case, with
// initTLS's material and no proxy) or "http://" followed by ES_URI, within
// 300 seconds. Any status but 200 is written to log and gives "Auth
// failed"; there is no retry.
platform::Error validateESURI(const RunSettings& s, ConfigLog& log);

// A ZooKeeper session to the comma-separated ZK_URI over TLS with the run's
// certificate paths, authenticated as the store's user (the password is
// sent inside TLS only), asking whether /dransel exists.
platform::Error validateZKURI(const RunSettings& s);

// The cluster's metadata from the brokers of KAFKA_URI (split at ",", no
// blanks trimmed), over TLS with initTLS's material when KAFKA_SECURE_MODE
// is "yes" in any letter case.
platform::Error validateKafkaURI(const RunSettings& s);

// A simple bind as LDAP_ADMIN_DN over LDAPS to host:port (host empty: the
// stored ldaphost), trusting the certificates of CA_CERTIFICATE_PATH. On
// success the bound connection is returned, open. Errors:
// ErrInvalidInputFormat "Incomplete ldap creds provided" when the DN or the
// password is missing (the directory is not contacted); the CA file's read
// error; the dial's or the bind's failure.
platform::Result<std::shared_ptr<platform::ldap::Conn>> validateLDAPCred(const RunSettings& s,
                                                                        const std::string& host);

}  // namespace kexoconfig
