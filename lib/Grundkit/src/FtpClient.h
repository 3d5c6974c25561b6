#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <list>
#include <string>
#include <vector>

// Kept out of this header on purpose: <curl/curl.h> stays in FtpClient.cpp.
struct curl_slist;

// Blocking FTP / explicit FTPS client over one libcurl easy handle.
//
// Every operation performs its libcurl transfer on the caller's thread and either returns or
// throws std::runtime_error (libcurl's text for the result code, or "Could not open file "
// followed by the path). The handle keeps its settings between operations and stays usable
// after a failure. One thread at a time per client.
class FtpClient {
public:
    enum Mode { Passive = 0, Active = 1 };

    using ProgressCallback = std::function<void(size_t, size_t)>;

    FtpClient();
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    void setMode(Mode mode);
    void setCredentials(const std::string& user, const std::string& password);
    // The trace goes to standard error with the argument of PASS masked.
    void setVerboseMode(bool verbose);
    void setTLS(bool enable);
    void setTLSVerifyHost(bool verify);
    void setTLSVerifyPeer(bool verify);
    void setTLSCACert(const std::string& path);
    // One PEM file holds both the client certificate and its private key.
    void setTLSClientCert(const std::string& path, const std::string& passPhrase);
    void setTimeout(long seconds);

    void attachProgressCallback(ProgressCallback callback);
    void addPostQuote(const std::string& command);
    void cleanPostQuote();
    void notifyProgress(size_t moved, size_t total);

    // Appends the names in the directory that match the mask; the list is not cleared.
    void list(const std::string& url, std::list<std::string>& names, const std::string& mask);
    // Only the file-name part of the remote path is used, joined to the URL.
    void download(const std::string& url, const std::string& remotePath, std::ostream& out);
    // The local file is replaced only once the whole file has arrived; on failure an existing
    // file of that name is left as it was.
    void download(const std::string& url, const std::string& remotePath, const std::string& localPath);
    void upload(const std::string& url, std::istream& in, const std::string& remoteName);
    // Sent under the name with ".tmp" as extension and renamed on the server afterwards.
    void upload(const std::string& url, const std::string& localPath, const std::string& remotePath);
    void renameFile(const std::string& url, const std::string& from, const std::string& to);
    void deleteFile(const std::string& url, const std::string& name);
    // The largest size_t when the server does not tell the size.
    size_t getRemoteFilesize(const std::string& url);

    // Parses a directory listing as list() does: appends the file names that match the mask.
    static void parseListing(const std::string& listing, std::list<std::string>& names,
                             const std::string& mask);

    // Unlike Utils::combinePath, an empty b still adds the "/": combinePath("a", "") is "a/".
    static std::string combinePath(const std::string& a, const std::string& b);
    static std::string getFilenameFromFilepath(const std::string& path);
    static std::string changeFilenameExt(const std::string& name, const std::string& ext);
    static bool match(const std::string& text, const std::string& pattern);

    // What libcurl's callbacks of one transfer work on; defined in FtpClient.cpp.
    struct Transfer;

private:
    void prepare(const std::string& url, bool noBody, bool upload, Transfer* written, Transfer* read);
    void perform(Transfer* transfer);
    void performPostQuote(const std::string& url);
    void freePostQuote();

    void* m_curl = nullptr;
    curl_slist* m_postQuote = nullptr;
    std::vector<ProgressCallback> m_progressCallbacks;
};
