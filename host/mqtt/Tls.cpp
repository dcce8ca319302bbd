/*
 * Puts TLS trouble into words in two ways: checkClientCertificate() loads the local files without
 * any network, and diagnoseTls() makes a connection of its own and reads which certificate check
 * failed. Each works in a temporary SSL_CTX that is freed on every return path. OpenSSL's reasons
 * come from its per-thread error queue through lastSslError(), which empties it, so a reason has
 * to be fetched once and kept.
 */
#include "mqtt/Tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

namespace host {
namespace mqtt {

namespace {

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// Gives the newest queued error and discards the rest, so that an old failure is not reported for
// a later call. Empty when OpenSSL queued nothing.
QString lastSslError()
{
    char buf[256] = {};
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0)
        return QString();
    ERR_error_string_n(e, buf, sizeof buf);
    return QString::fromLatin1(buf);
}

// A TCP connection with send and receive bounded to a few seconds; -1 on failure.
int connectTo(const QString& host, int port)
{
    // The zeroed family means unspecified, so IPv4 and IPv6 addresses are both tried. The caller
    // owns the returned descriptor.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    // Stops at the first address that connects; a failed one sets fd back to -1, which keeps the
    // loop going.
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        // Set before connect() because on Linux the send timeout bounds that too. It applies per
        // address: three silent ones can take about nine seconds, name lookup not included.
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

}  // namespace

bool checkClientCertificate(const QString& certFile, const QString& keyFile, QString* error)
{
    if (certFile.isEmpty() || keyFile.isEmpty())
        return true;
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        *error = QStringLiteral("mqtt: TLS set-up failed: %1").arg(lastSslError());
        return false;
    }
    // The certificate goes in before the key so that there is something to compare the key with.
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.toLocal8Bit().constData()) != 1) {
        *error = QStringLiteral("--mqtt-cert %1: not a PEM certificate (%2)").arg(certFile, lastSslError());
        return false;
    }
    // A key of another certificate can fail while it is loaded or only in the check after it, so
    // both share one branch and the error text tells the cases apart.
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        const QString why = lastSslError();
        if (why.contains(QLatin1String("values mismatch")) || why.contains(QLatin1String("mismatch")))
            *error = QStringLiteral("--mqtt-key %1 does not match the certificate --mqtt-cert %2")
                         .arg(keyFile, certFile);
        else
            *error = QStringLiteral("--mqtt-key %1: not a PEM private key of --mqtt-cert %2 (%3)")
                         .arg(keyFile, certFile, why);
        return false;
    }
    return true;
}

QString diagnoseTls(const QString& host, int port, const QString& caFile, const QString& fallback)
{
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx)
        return fallback;
    // Kept in a variable because OpenSSL is given a pointer into it. Either the file or the system
    // directory is passed, and the other is null.
    const QByteArray ca = caFile.toLocal8Bit();
    if (SSL_CTX_load_verify_locations(ctx.get(), ca.isEmpty() ? nullptr : ca.constData(),
                                      ca.isEmpty() ? "/etc/ssl/certs" : nullptr) != 1)
        return fallback;
    // The handshake is let through so that the reason can be read after it.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    const int fd = connectTo(host, port);
    if (fd < 0)
        return fallback;
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    QString why = fallback;
    if (ssl) {
        const QByteArray h = host.toUtf8();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        // Succeeds only for a numeric address. Anything else is a host name, which is also sent to
        // the server so that it can choose its certificate. Without one of these settings OpenSSL
        // would not compare names at all, and a mismatch would go unseen.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, h.constData()) != 1) {
            X509_VERIFY_PARAM_set1_host(param, h.constData(), 0);
            SSL_set_tlsext_host_name(ssl.get(), h.constData());
        }
        // The SSL object does not take over the descriptor, so it is closed separately at the end.
        SSL_set_fd(ssl.get(), fd);
        if (SSL_connect(ssl.get()) == 1) {
            // The chain is verified even with SSL_VERIFY_NONE; only the handshake no longer stops
            // on a failure, and the verdict is kept for this call.
            const long v = SSL_get_verify_result(ssl.get());
            switch (v) {
            // The certificate was not the cause, so the fallback stands.
            case X509_V_OK:
                break;
            case X509_V_ERR_CERT_HAS_EXPIRED:
                why = QStringLiteral("the broker's certificate has expired");
                break;
            case X509_V_ERR_CERT_NOT_YET_VALID:
                why = QStringLiteral("the broker's certificate is not valid yet (check the clocks)");
                break;
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                why = QStringLiteral("the broker's certificate is not for the host name %1").arg(host);
                break;
            // These five all mean that the chain does not end at a CA loaded above, whether an
            // issuer is missing or a certificate signed itself.
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
                why = QStringLiteral("the broker's certificate is signed by an unknown CA (not %1)")
                          .arg(caFile.isEmpty() ? QStringLiteral("the system's CAs") : caFile);
                break;
            default:
                why = QStringLiteral("the broker's certificate was not accepted: %1")
                          .arg(QLatin1String(X509_verify_cert_error_string(v)));
            }
            SSL_shutdown(ssl.get());
        } else {
            // Nothing is queued when the connection merely times out, for example; then the
            // fallback is returned without an addition.
            const QString e = lastSslError();
            if (!e.isEmpty())
                why = QStringLiteral("%1 (%2)").arg(fallback, e);
        }
    }
    ::close(fd);
    return why;
}

}  // namespace mqtt
}  // namespace host
