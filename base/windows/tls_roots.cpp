// OpenSSL's default paths hold no roots on Windows (and name a folder chosen when the
// library was built), so the roots come from the user's ROOT store through CryptoAPI.

// wincrypt.h defines macros (X509_NAME, ...) that OpenSSL's headers remove again, so it
// comes first; winsock2.h must precede windows.h for Asio.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include "base/tls_trust.h"
#include "base/unique_handle.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace oxae {
namespace {

void closeStore(HCERTSTORE store) { CertCloseStore(store, 0); }
using storePtr = uniqueHandle<HCERTSTORE, closeStore>;
using certPtr = uniqueHandle<PCCERT_CONTEXT, CertFreeCertificateContext>;
using x509Handle = uniqueHandle<X509*, X509_free>;

}  // namespace

status trustSystemRoots(boost::asio::ssl::context& tls) {
  storePtr store(CertOpenSystemStoreW(0, L"ROOT"));
  if (!store) {
    return fail("cannot open the Windows root certificate store (error " + std::to_string(GetLastError()) + ")");
  }
  X509_STORE* trusted = SSL_CTX_get_cert_store(tls.native_handle());
  int added = 0;
  // The enumeration frees the context it is handed, so `current` gives it up before each
  // step and owns only the one returned; leaving the loop early still frees it.
  certPtr current;
  while (PCCERT_CONTEXT next = CertEnumCertificatesInStore(store.get(), current.take())) {
    current.reset(next);
    const unsigned char* der = current->pbCertEncoded;
    x509Handle cert(d2i_X509(nullptr, &der, static_cast<long>(current->cbCertEncoded)));
    // A root OpenSSL cannot parse is skipped: it could never anchor a chain here anyway.
    if (cert && X509_STORE_add_cert(trusted, cert.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return fail("the Windows root certificate store holds no usable certificate");
  return {};
}

}  // namespace oxae
