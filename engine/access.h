#pragma once
// The pieces of the access layer every request of the engine passes (the order they run
// in is engine::serve's): accepted Host values, local and website origins, the session
// token, and the headers every answer carries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/website_link.h"

namespace oxae {

inline constexpr std::uint16_t enginePort = 8766;

inline constexpr const char* hostRefusedText = "Host ditolak.";
inline constexpr const char* websiteRefusedText =
    "Website belum diizinkan. Klik Buka Ombrix lalu izinkan website ini pada aplikasi Windows.";
inline constexpr const char* staleSessionText =
    "Sesi berubah. Sambungkan ulang penghubung atau muat ulang halaman lokal.";
// A refusal that carries no text of its own.
inline constexpr const char* timedOutText = "Operasi melewati batas waktu.";

inline constexpr const char* contentSecurityPolicy =
    "default-src 'self'; script-src 'self'; worker-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' http://127.0.0.1:8766 ws://127.0.0.1:8766 ws://localhost:8766; frame-ancestors 'none'";

// "127.0.0.1:8766" or "localhost:8766".
bool acceptedHost(std::string_view host);
// "http://" followed by an accepted Host value.
bool localOrigin(std::string_view origin);
// The website origins: httpsOrigin and validOrigin of base/website_link.h.

// The token a request supplies: the `token` query parameter on "/ws/" paths (a browser
// cannot set headers on a WebSocket), the X-Session header everywhere else.
std::string suppliedToken(const httpRequest& request);
// Compares in time that depends only on the lengths, never on where the texts differ.
bool sameSecret(std::string_view given, std::string_view secret);

// Access-Control-* and Vary for an admitted website (or any website on the link route).
void addCorsHeaders(routeReply& reply, const std::string& origin);
// Cache-Control, X-Content-Type-Options, X-Frame-Options and the Content-Security-Policy:
// every answer but a WebSocket's carries them, the HTTP server's own ones included.
headerList securityHeaders();
void addSecurityHeaders(routeReply& reply);

routeReply plainReply(int status, std::string text);
routeReply jsonReply(int status, const std::string& body);
routeReply errorReply(int status, const std::string& text);

}  // namespace oxae
