// Ftp_C: the seat's file-transfer tool.
//
//   Ftp_C -u:|-d: -h:<host> -a:<user> -port:<port> [-p:<password>] -cf:<local file> -sf:<server file>
//
// -u: uploads the local file to the server path, -d: downloads the server path
// into the local file. Without -p: the password is read as the first line of
// standard input, so it never has to appear on a command line that other users
// can read. Exit code 0 on success; otherwise a message on stderr and:
//   1 bad arguments, 2 local file error, 3 transfer failed.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace {

struct Options {
    bool upload = false;
    bool haveDirection = false;
    bool havePassword = false;
    std::string host, user, port = "21", password, localFile, serverFile;
};

bool TakeValue(const std::string& arg, const char* prefix, std::string& out) {
    size_t n = std::strlen(prefix);
    if (arg.compare(0, n, prefix) != 0) return false;
    out = arg.substr(n);
    return true;
}

bool ParseArgs(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string v;
        if (a == "-u:" || a == "-d:") {
            o.upload = a == "-u:";
            o.haveDirection = true;
        } else if (TakeValue(a, "-h:", v)) {
            o.host = v;
        } else if (TakeValue(a, "-a:", v)) {
            o.user = v;
        } else if (TakeValue(a, "-port:", v)) {
            o.port = v;
        } else if (TakeValue(a, "-p:", v)) {
            o.password = v;
            o.havePassword = true;
        } else if (TakeValue(a, "-cf:", v)) {
            o.localFile = v;
        } else if (TakeValue(a, "-sf:", v)) {
            o.serverFile = v;
        } else {
            error = "unknown argument: " + a;
            return false;
        }
    }
    if (!o.haveDirection)
        error = "missing -u: or -d:";
    else if (o.host.empty())
        error = "missing -h:<host>";
    else if (o.localFile.empty())
        error = "missing -cf:<local file>";
    else if (o.serverFile.empty())
        error = "missing -sf:<server file>";
    else if (o.port.empty() || o.port.find_first_not_of("0123456789") != std::string::npos)
        error = "bad port: " + o.port;
    return error.empty();
}

// Server paths are percent-encoded segment by segment so blanks and '#' survive.
std::string BuildUrl(CURL* curl, const Options& o) {
    std::string path = o.serverFile;
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    std::string encoded;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        char* e = curl_easy_escape(curl, seg.c_str(), static_cast<int>(seg.size()));
        if (e) {
            encoded += e;
            curl_free(e);
        }
        if (slash == std::string::npos) break;
        encoded += '/';
        start = slash + 1;
    }
    if (encoded.empty() || encoded[0] != '/') encoded.insert(encoded.begin(), '/');
    return "ftp://" + o.host + ":" + o.port + encoded;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct CurlCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

int Transfer(const Options& o) {
    std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) {
        std::cerr << "Ftp_C: cannot initialise libcurl\n";
        return 3;
    }
    CURL* c = curl.get();
    const std::string url = BuildUrl(c, o);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(c, CURLOPT_USERNAME, o.user.empty() ? "anonymous" : o.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, o.password.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_FTP_RESPONSE_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    std::string tmp;
    std::unique_ptr<FILE, FileCloser> file;
    if (o.upload) {
        file.reset(std::fopen(o.localFile.c_str(), "rb"));
        if (!file) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): the tool runs one thread
            std::cerr << "Ftp_C: cannot open local file " << o.localFile << ": " << std::strerror(errno)
                      << "\n";
            return 2;
        }
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READDATA, file.get());
        curl_easy_setopt(c, CURLOPT_FTP_CREATE_MISSING_DIRS, CURLFTP_CREATE_DIR_RETRY);
    } else {
        // Download beside the target and rename at the end: a broken transfer
        // never leaves a half file under the real name.
        tmp = o.localFile + ".part";
        file.reset(std::fopen(tmp.c_str(), "wb"));
        if (!file) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): the tool runs one thread
            std::cerr << "Ftp_C: cannot create local file " << tmp << ": " << std::strerror(errno) << "\n";
            return 2;
        }
        curl_easy_setopt(c, CURLOPT_WRITEDATA, file.get());
    }

    CURLcode rc = curl_easy_perform(c);
    bool flushed = std::fflush(file.get()) == 0;
    file.reset();
    if (rc != CURLE_OK) {
        if (!tmp.empty()) std::remove(tmp.c_str());
        std::cerr << "Ftp_C: " << (o.upload ? "upload" : "download") << " of " << o.serverFile
                  << " failed: " << (errbuf[0] ? errbuf : curl_easy_strerror(rc)) << "\n";
        return 3;
    }
    if (!tmp.empty()) {
        if (!flushed || std::rename(tmp.c_str(), o.localFile.c_str()) != 0) {
            std::remove(tmp.c_str());
            std::cerr << "Ftp_C: cannot write local file " << o.localFile << "\n";
            return 2;
        }
    }
    std::cout << "Ftp_C: " << (o.upload ? "uploaded " : "downloaded ") << o.serverFile << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!ParseArgs(argc, argv, o, error)) {
        std::cerr << "Ftp_C: " << error << "\n"
                  << "usage: Ftp_C -u:|-d: -h:<host> -a:<user> -port:<port> [-p:<password>] -cf:<local> "
                     "-sf:<server>\n";
        return 1;
    }
    if (!o.havePassword && !isatty(STDIN_FILENO)) {
        std::getline(std::cin, o.password);
        if (!o.password.empty() && o.password.back() == '\r') o.password.pop_back();
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int rc = Transfer(o);
    curl_global_cleanup();
    return rc;
}
