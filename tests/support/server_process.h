// The test server as a process of its own, for tests that measure their own memory or
// descriptors and must not count the server's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class ServerProcess {
  public:
    // Serves folder; extra arguments go to npq-test-server before it.
    explicit ServerProcess(const std::string& folder, const std::vector<std::string>& extra = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string& target) const;

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

} // namespace testing_support
