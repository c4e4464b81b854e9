/*
 * Packs numbers and texts into an answer, unpacks them again, and collects an answer from a child
 * process. A number travels as its four bytes in the machine's own order, a text as its byte count
 * and then its bytes. The reader's position moves only after a size check has passed. Collecting
 * runs in a fixed order: pipe, spawn, read to end of file, close, wait; a child that was started
 * is waited for even when its answer is thrown away.
 */
#include "dnn/child_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace nodra::dnn {

void putAnswerNumber(std::string& out, uint32_t value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putAnswerText(std::string& out, const std::string& text) {
    putAnswerNumber(out, static_cast<uint32_t>(text.size()));
    out += text;
}

bool writeAnswer(int fd, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
        const ssize_t written = ::write(fd, data.data() + at, data.size() - at);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        at += static_cast<size_t>(written);
    }
    return true;
}

uint32_t AnswerReader::number() {
    uint32_t value = 0;
    // With `at` never beyond the end, the subtraction cannot wrap. In a 6-byte answer the first
    // number leaves 2 bytes, so a second one fails here and `at` stays at 4.
    if (in.size() - at < sizeof value) {
        ok = false;
        return 0;
    }
    std::memcpy(&value, in.data() + at, sizeof value);
    at += sizeof value;
    return value;
}

std::string AnswerReader::text() {
    const uint32_t length = number();
    if (!ok || in.size() - at < length) {
        ok = false;
        return {};
    }
    at += length;
    return in.substr(at - length, length);
}

std::optional<std::string> runChildForAnswer(const std::string& program, const char* name,
                                             size_t maxBytes) {
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) return std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // posix_spawn, not fork: a host's other threads may hold the allocator's or the
    // dynamic loader's locks, which a forked child would wait on for ever.
    posix_spawn_file_actions_t actions;
    pid_t child = -1;
    int spawned = posix_spawn_file_actions_init(&actions);
    if (spawned == 0) {
        // The answer arrives on the child's standard output.
        spawned = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        char* const argv[] = {const_cast<char*>(name), nullptr};
        if (spawned == 0)
            spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    std::string answer;
    bool tooLong = false;
    char buffer[4096];
    // End of file comes only when every write end is closed, so the parent's own copy had to be
    // closed before this loop.
    for (;;) {
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (answer.size() + static_cast<size_t>(got) > maxBytes) {
            tooLong = true;
            break;
        }
        answer.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    // The read end is already closed, so a child cut off for length cannot stay blocked on a full
    // pipe while it is waited for.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (tooLong || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return answer;
}

}  // namespace nodra::dnn
