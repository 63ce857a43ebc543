#pragma once

// Starting the real program from a real-window test: against a fake site, with its Hub and its own folders,
// its standard error into a file.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quorvel::e2e {

struct ProgramSetup {
    std::string site_url;            // the site and the download server
    std::filesystem::path hub;       // QUORVEL_HUB_DIR
    std::filesystem::path folders;   // holds its data, cache and config folders
    std::filesystem::path error_log; // its standard error
};

// Starts `program` with this process's environment, less any Quorvel setting and XDG folder, plus those of
// `setup`. The environment is made before the fork: the child only redirects and starts the program. The
// child's id, or -1 when it could not be forked or its log not opened.
inline pid_t start_program(char const* program, ProgramSetup const& setup) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view const entry(*e);
        if (!entry.starts_with("QUORVEL_") && !entry.starts_with("XDG_DATA_HOME=") &&
            !entry.starts_with("XDG_CACHE_HOME=") && !entry.starts_with("XDG_CONFIG_HOME="))
            env_text.emplace_back(entry);
    }
    env_text.push_back("QUORVEL_REMOTE=" + setup.site_url);
    env_text.push_back("QUORVEL_DOWNLOADS_URL=" + setup.site_url);
    env_text.push_back("QUORVEL_HUB_DIR=" + setup.hub.string());
    env_text.push_back("XDG_DATA_HOME=" + (setup.folders / "data").string());
    env_text.push_back("XDG_CACHE_HOME=" + (setup.folders / "cache").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (setup.folders / "config").string());
    std::vector<char*> env_list;
    for (auto& entry : env_text)
        env_list.push_back(entry.data());
    env_list.push_back(nullptr);
    int const err_fd = ::open(setup.error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_fd < 0)
        return -1;
    pid_t const child = ::fork();
    if (child == 0) {
        ::dup2(err_fd, STDERR_FILENO);
        ::execle(program, program, static_cast<char*>(nullptr), env_list.data());
        char const failed[] = "the program could not be started\n";
        (void)!::write(STDERR_FILENO, failed, sizeof failed - 1);
        ::_exit(121);
    }
    ::close(err_fd);
    return child;
}

} // namespace quorvel::e2e
