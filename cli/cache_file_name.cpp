#include "cli/cache_file_name.h"

#include <cctype>

namespace tammig {

std::string CacheFileName(const std::string& url) {
    if (url.size() >= 3 && url.compare(url.size() - 3, 3, "://") == 0) return {};
    std::string scheme = url.substr(0, url.find(':'));
    std::string user, host, port;
    size_t authority = url.find("://");
    if (authority != std::string::npos) {
        size_t start = authority + 3;
        size_t end = url.find('/', start);
        std::string auth = url.substr(start, end == std::string::npos ? end : end - start);
        size_t at = auth.rfind('@');
        if (at != std::string::npos) {
            user = auth.substr(0, at);
            auth = auth.substr(at + 1);
        }
        size_t colon = auth.rfind(':');
        if (colon != std::string::npos) {
            port = auth.substr(colon + 1);
            auth = auth.substr(0, colon);
        }
        host = auth;
    }
    std::string name;
    for (size_t i = 0; i < user.size(); ++i) {
        char c = user[i];
        if (c == '.') continue;
        if (c == '%') {
            name += user.substr(i, 3);
            i += 2;
        } else if (c == '!') {
            name += "!!";
        } else if (std::isupper(static_cast<unsigned char>(c))) {
            name += '!';
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            name += c;
        }
    }
    for (char c : host)
        if (c != '.') name += c;
    if (!host.empty()) name += port;
    name += scheme;
    return name + ".scs";
}

}  // namespace tammig
