#include "FtpClient.h"

#include "String.h"
#include "Utils.h"

#include <curl/curl.h>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <istream>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

struct FtpClient::Transfer {
    FtpClient* client = nullptr;
    std::ostream* out = nullptr;
    std::istream* in = nullptr;
    size_t moved = 0;
    size_t total = 0;
    // An exception must not unwind through libcurl's C frames: it is kept here and
    // thrown again once curl_easy_perform has returned.
    std::exception_ptr error;
};

namespace {

CURL* handle(void* curl)
{
    return static_cast<CURL*>(curl);
}

size_t onWrite(char* data, size_t size, size_t count, void* user)
{
    const size_t bytes = size * count;
    auto* transfer = static_cast<FtpClient::Transfer*>(user);
    if (bytes == 0 || transfer == nullptr || transfer->out == nullptr) return bytes;
    try {
        transfer->out->write(data, static_cast<std::streamsize>(bytes));
        // A full disk or a broken stream must stop the transfer (libcurl then fails with
        // CURLE_WRITE_ERROR) instead of leaving a truncated file that looks complete.
        if (!*transfer->out) return 0;
        transfer->moved += bytes;
        transfer->client->notifyProgress(transfer->moved, transfer->total);
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;
    }
    return bytes;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<FtpClient::Transfer*>(user);
    if (transfer == nullptr || transfer->in == nullptr) return 0;
    try {
        transfer->in->read(buffer, static_cast<std::streamsize>(size * count));
        // A read error is not the end of the file: without this the server would get a
        // short file and the upload would count as done.
        if (transfer->in->bad()) return CURL_READFUNC_ABORT;
        const auto got = static_cast<size_t>(transfer->in->gcount());
        transfer->moved += got;
        transfer->client->notifyProgress(transfer->moved, transfer->total);
        return got;
    } catch (...) {
        transfer->error = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// The trace that CURLOPT_VERBOSE prints by itself, except that the argument of PASS
// (the key server's password) never reaches standard error.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void*)
{
    const char* prefix = nullptr;
    switch (type) {
    case CURLINFO_TEXT:
        prefix = "* ";
        break;
    case CURLINFO_HEADER_IN:
        prefix = "< ";
        break;
    case CURLINFO_HEADER_OUT:
        prefix = "> ";
        break;
    default:
        return 0; // data and TLS records are not traced, as with libcurl's own trace
    }
    std::string_view text(data, size);
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol == std::string_view::npos ? text.size() : eol + 1);
        text.remove_prefix(line.size());
        std::fputs(prefix, stderr);
        const bool pass = type == CURLINFO_HEADER_OUT && line.size() >= 4
            && (line[0] == 'P' || line[0] == 'p') && (line[1] == 'A' || line[1] == 'a')
            && (line[2] == 'S' || line[2] == 's') && (line[3] == 'S' || line[3] == 's')
            && (line.size() == 4 || line[4] == ' ' || line[4] == '\r' || line[4] == '\n');
        if (pass)
            std::fputs("PASS ****\r\n", stderr);
        else
            std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return 0;
}

std::string curlText(CURLcode code)
{
    return curl_easy_strerror(code);
}

std::runtime_error openFailure(const std::string& path)
{
    return std::runtime_error("Could not open file " + path);
}

// Receives a download next to its final place and moves it there only once it is complete,
// so a failed download never leaves a partial file under the final name. A target that
// exists but is no regular file (a device, a pipe) is written directly, as nothing can be
// put in its place.
class LocalFile {
public:
    explicit LocalFile(const std::string& path)
    {
        struct stat existing {};
        const bool exists = ::stat(path.c_str(), &existing) == 0;
        if (exists && S_ISDIR(existing.st_mode)) throw openFailure(path);
        if (exists && !S_ISREG(existing.st_mode)) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0) throw openFailure(path);
            attach(fd);
            return;
        }
        if (exists) {
            // Refuse a file that could not be written, as a direct open would.
            const int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (probe < 0) throw openFailure(path);
            ::close(probe);
            // Through a symbolic link the file it points to is replaced, not the link.
            char resolved[PATH_MAX];
            m_path = ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
        } else {
            m_path = path;
        }

        const size_t slash = m_path.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "" : m_path.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
        if (name.empty()) throw openFailure(path);
        // Hidden, so that a part file left by a crash matches no listing of the directory.
        static std::atomic<unsigned> counter { 0 };
        int fd = -1;
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            m_partPath = dir + "." + name + "." + std::to_string(::getpid()) + "."
                + std::to_string(counter++) + ".part";
            fd = ::open(m_partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) throw openFailure(path);
        if (exists) ::fchmod(fd, existing.st_mode & 07777);
        attach(fd);
    }

    ~LocalFile()
    {
        if (m_buffer) m_buffer->close();
        if (!m_partPath.empty() && !m_committed) ::unlink(m_partPath.c_str());
    }

    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;

    std::ostream& stream() { return *m_stream; }

    // The data on disk before the name: a crash right after the rename must not leave an
    // empty or short file behind.
    void commit()
    {
        bool ok = static_cast<bool>(m_stream->flush());
        if (!m_partPath.empty()) ok = ::fsync(m_fd) == 0 && ok;
        ok = m_buffer->close() != nullptr && ok;
        m_buffer.reset();
        if (ok && !m_partPath.empty()) ok = ::rename(m_partPath.c_str(), m_path.c_str()) == 0;
        if (!ok) throw std::runtime_error(curlText(CURLE_WRITE_ERROR));
        m_committed = true;
    }

private:
    void attach(int fd)
    {
        m_fd = fd;
        m_buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::binary);
        m_stream = std::make_unique<std::ostream>(m_buffer.get());
    }

    std::string m_path;
    std::string m_partPath; // empty when the target is written directly
    int m_fd = -1;
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> m_buffer;
    std::unique_ptr<std::ostream> m_stream;
    bool m_committed = false;
};

} // namespace

FtpClient::FtpClient()
{
    // curl_global_init is not thread-safe; run it once for the whole process.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
    m_curl = curl_easy_init();
    if (m_curl == nullptr) throw std::runtime_error("could not get CURL handle.");
}

FtpClient::~FtpClient()
{
    freePostQuote();
    curl_easy_cleanup(handle(m_curl));
}

void FtpClient::setMode(Mode mode)
{
    // "-": PORT with the address of the default interface.
    curl_easy_setopt(handle(m_curl), CURLOPT_FTPPORT, mode == Active ? "-" : nullptr);
}

void FtpClient::setCredentials(const std::string& user, const std::string& password)
{
    // A ':' in the user name splits it wrongly; libcurl offers no other way in one option.
    const std::string userPassword = String::format("%s:%s", user.c_str(), password.c_str());
    curl_easy_setopt(handle(m_curl), CURLOPT_USERPWD, userPassword.c_str());
}

void FtpClient::setVerboseMode(bool verbose)
{
    curl_easy_setopt(handle(m_curl), CURLOPT_DEBUGFUNCTION, verbose ? onDebug : nullptr);
    curl_easy_setopt(handle(m_curl), CURLOPT_VERBOSE, verbose ? 1L : 0L);
}

void FtpClient::setTLS(bool enable)
{
    curl_easy_setopt(handle(m_curl), CURLOPT_USE_SSL, enable ? long(CURLUSESSL_ALL) : long(CURLUSESSL_NONE));
}

void FtpClient::setTLSVerifyHost(bool verify)
{
    curl_easy_setopt(handle(m_curl), CURLOPT_SSL_VERIFYHOST, verify ? 1L : 0L);
}

void FtpClient::setTLSVerifyPeer(bool verify)
{
    curl_easy_setopt(handle(m_curl), CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
}

void FtpClient::setTLSCACert(const std::string& path)
{
    curl_easy_setopt(handle(m_curl), CURLOPT_CAINFO, path.c_str());
}

void FtpClient::setTLSClientCert(const std::string& path, const std::string& passPhrase)
{
    CURL* curl = handle(m_curl);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLCERT, path.c_str());
    curl_easy_setopt(curl, CURLOPT_KEYPASSWD, passPhrase.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY, path.c_str());
}

void FtpClient::setTimeout(long seconds)
{
    curl_easy_setopt(handle(m_curl), CURLOPT_TIMEOUT, seconds);
}

void FtpClient::attachProgressCallback(ProgressCallback callback)
{
    if (callback) m_progressCallbacks.push_back(std::move(callback));
}

void FtpClient::addPostQuote(const std::string& command)
{
    m_postQuote = curl_slist_append(m_postQuote, command.c_str());
}

void FtpClient::cleanPostQuote()
{
    freePostQuote();
}

void FtpClient::notifyProgress(size_t moved, size_t total)
{
    for (const auto& callback : m_progressCallbacks) callback(moved, total);
}

void FtpClient::freePostQuote()
{
    // The handle must not keep pointing at the freed list.
    curl_easy_setopt(handle(m_curl), CURLOPT_POSTQUOTE, nullptr);
    curl_slist_free_all(m_postQuote);
    m_postQuote = nullptr;
}

void FtpClient::prepare(const std::string& url, bool noBody, bool upload, Transfer* written, Transfer* read)
{
    // The handle keeps every option between transfers, so each operation sets all of these
    // itself: a size request would otherwise leave NOBODY on for the next listing.
    CURL* curl = handle(m_curl);
    curl_easy_setopt(curl, CURLOPT_NOBODY, noBody ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, upload ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, written);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, read);
}

void FtpClient::perform(Transfer* transfer)
{
    const CURLcode code = curl_easy_perform(handle(m_curl));
    if (transfer != nullptr && transfer->error) std::rethrow_exception(transfer->error);
    if (code != CURLE_OK) throw std::runtime_error(curlText(code));
}

void FtpClient::list(const std::string& url, std::list<std::string>& names, const std::string& mask)
{
    // Only a URL ending in "/" makes libcurl list a directory.
    std::string directory = url;
    if (directory.empty() || directory.back() != '/') directory += '/';

    std::ostringstream listing;
    Transfer transfer;
    transfer.client = this;
    transfer.out = &listing;
    prepare(directory, false, false, &transfer, nullptr);
    curl_easy_setopt(handle(m_curl), CURLOPT_INFILESIZE_LARGE, curl_off_t(0));
    curl_easy_setopt(handle(m_curl), CURLOPT_POSTQUOTE, m_postQuote);
    perform(&transfer);
    parseListing(listing.str(), names, mask);
}

void FtpClient::parseListing(const std::string& listing, std::list<std::string>& names, const std::string& mask)
{
    std::string_view rest(listing);
    while (!rest.empty()) {
        const size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);

        // Long listing form: a directory line starts with "d". The name is the last word,
        // so a symbolic link gives its target's name and a name with spaces its last word.
        if (!line.empty() && line.front() == 'd') continue;
        const size_t space = line.rfind(' ');
        if (space == std::string_view::npos) continue;
        const std::string name = String::trim(std::string(line.substr(space + 1)));
        if (name.empty()) continue;
        if (match(name, mask)) names.push_back(name);
    }
}

size_t FtpClient::getRemoteFilesize(const std::string& url)
{
    prepare(url, true, false, nullptr, nullptr);
    curl_easy_setopt(handle(m_curl), CURLOPT_INFILESIZE_LARGE, curl_off_t(0));
    perform(nullptr);
    curl_off_t length = 0;
    if (curl_easy_getinfo(handle(m_curl), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return 0;
    if (length < 0) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(length);
}

void FtpClient::download(const std::string& url, const std::string& remotePath, std::ostream& out)
{
    const std::string fileUrl = remotePath.empty() ? url : combinePath(url, getFilenameFromFilepath(remotePath));
    Transfer transfer;
    transfer.client = this;
    transfer.out = &out;
    transfer.total = getRemoteFilesize(fileUrl);
    prepare(fileUrl, false, false, &transfer, nullptr);
    perform(&transfer);
    if (!out.flush()) throw std::runtime_error(curlText(CURLE_WRITE_ERROR));
}

void FtpClient::download(const std::string& url, const std::string& remotePath, const std::string& localPath)
{
    const std::string path = localPath.empty() ? getFilenameFromFilepath(remotePath) : localPath;
    LocalFile file(path);
    try {
        download(url, remotePath, file.stream());
        file.commit();
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

void FtpClient::upload(const std::string& url, std::istream& in, const std::string& remoteName)
{
    const std::string fileUrl = combinePath(url, remoteName);
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    in.seekg(0, std::ios::beg);

    Transfer transfer;
    transfer.client = this;
    transfer.in = &in;
    transfer.total = length < 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(length);
    prepare(fileUrl, false, true, nullptr, &transfer);
    CURL* curl = handle(m_curl);
    curl_easy_setopt(curl, CURLOPT_FTP_CREATE_MISSING_DIRS, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(length < 0 ? -1 : length));
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, m_postQuote);
    perform(&transfer);
}

void FtpClient::upload(const std::string& url, const std::string& localPath, const std::string& remotePath)
{
    std::ifstream in(localPath, std::ios::in | std::ios::binary);
    if (!in) throw openFailure(localPath);

    // Always into the URL's directory: any directory part of the remote path is dropped.
    std::string remoteName = getFilenameFromFilepath(remotePath);
    if (remoteName.empty()) remoteName = getFilenameFromFilepath(localPath);
    const std::string temporaryName = changeFilenameExt(remoteName, ".tmp");

    // The server renames the file only after the whole content has arrived.
    addPostQuote("RNFR " + temporaryName);
    addPostQuote("RNTO " + remoteName);
    try {
        upload(url, in, temporaryName);
    } catch (const std::exception& e) {
        freePostQuote();
        throw std::runtime_error(e.what());
    } catch (...) {
        freePostQuote();
        throw;
    }
    freePostQuote();
}

void FtpClient::renameFile(const std::string& url, const std::string& from, const std::string& to)
{
    addPostQuote("RNFR " + from);
    addPostQuote("RNTO " + to);
    performPostQuote(url);
}

void FtpClient::deleteFile(const std::string& url, const std::string& name)
{
    addPostQuote("DELE " + name);
    performPostQuote(url);
}

void FtpClient::performPostQuote(const std::string& url)
{
    // Whatever libcurl fetches for the URL on the way is dropped; the queued commands,
    // those of addPostQuote included, are sent after it and then freed whatever the outcome.
    prepare(url, false, false, nullptr, nullptr);
    curl_easy_setopt(handle(m_curl), CURLOPT_INFILESIZE_LARGE, curl_off_t(0));
    curl_easy_setopt(handle(m_curl), CURLOPT_POSTQUOTE, m_postQuote);
    try {
        perform(nullptr);
    } catch (...) {
        freePostQuote();
        throw;
    }
    freePostQuote();
}

std::string FtpClient::combinePath(const std::string& a, const std::string& b)
{
    std::string result = a;
    if (!result.empty() && result.back() != '/') result += '/';
    result.append(!b.empty() && b.front() == '/' ? b.substr(1) : b);
    return result;
}

std::string FtpClient::getFilenameFromFilepath(const std::string& path)
{
    return Utils::getFilenameFromFilepath(path);
}

std::string FtpClient::changeFilenameExt(const std::string& name, const std::string& ext)
{
    return Utils::changeFileExt(name, ext);
}

bool FtpClient::match(const std::string& text, const std::string& pattern)
{
    return Utils::match(text, pattern);
}
