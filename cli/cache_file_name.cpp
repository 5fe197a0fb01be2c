#include "cli/cache_file_name.h"

#include <limits.h>

#include <cstdio>
#include <string_view>

#include "platform/inet_url_object.h"

namespace tammig {

namespace {

constexpr std::string_view kSuffix = ".scs";

void EraseAll(std::string& text, char a, char b) {
    std::erase_if(text, [&](char c) { return c == a || c == b; });
}

uint64_t Fnv1a(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace

std::string CacheFileName(const std::string& url) {
    if (url.size() >= 3 && url.compare(url.size() - 3, 3, "://") == 0) return {};
    INetURLObject object(String(url), true);
    std::string name;

    // Letter case survives file systems that fold it: an upper-case letter
    // is written '!' and the letter in lower case, and '!' doubles.
    std::string user = object.GetUser().ToStd();
    EraseAll(user, '.', '.');
    for (size_t i = 0; i < user.size(); ++i) {
        char c = user[i];
        if (c == '%') {
            name.append(user, i, 3);
            i += 2;
        } else if (c == '!') {
            name += "!!";
        } else if (c >= 'A' && c <= 'Z') {
            name += '!';
            name += static_cast<char>(c - 'A' + 'a');
        } else {
            name += c;
        }
    }

    std::string host = object.GetHost().ToStd();
    if (!host.empty()) {
        EraseAll(host, '.', '.');
        name += host;
        if (object.HasPort()) name += std::to_string(object.GetPort());
    }

    INetProtocol protocol = object.GetProtocol();
    if (protocol == INET_PROT_PRIVATE || protocol == INET_PROT_NEWS) {
        // The kind of folder and the server it wraps, or the news group.
        std::string path = object.GetURLPath().ToStd();
        size_t start = 0;
        if (protocol == INET_PROT_PRIVATE) {
            start = path.find("://");
            if (start != std::string::npos) start += 3;
        }
        if (start != std::string::npos) {
            size_t slash = path.find('/', start);
            if (slash != std::string::npos) path.resize(slash + 1);
        }
        EraseAll(path, '/', ':');
        name += INetURLObject::Escape(path);
    } else {
        std::string scheme = INetURLObject::GetScheme(protocol).ToStd();
        name.append(scheme, 0, scheme.find(':'));
    }

    // A longer name than a directory entry holds keeps its start and ends in
    // a hash of the whole.
    constexpr size_t kMaxStem = NAME_MAX - kSuffix.size();
    if (name.size() > kMaxStem) {
        char hash[18];
        std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(Fnv1a(name)));
        name.resize(kMaxStem - 17);
        name += hash;
    }
    return name + std::string(kSuffix);
}

}  // namespace tammig
