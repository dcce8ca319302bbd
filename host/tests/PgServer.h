// A PostgreSQL server of the caller's own, for the history's tests and its
// benchmark: initdb into a temporary directory, pg_ctl start on a free port
// of 127.0.0.1 with its socket in that directory, a password for its one
// role in a file, stopped by its process id. Run as the postgres system user
// when the caller is root, since initdb refuses root.
#ifndef OSTREVAN_HOST_TESTS_PGSERVER_H
#define OSTREVAN_HOST_TESTS_PGSERVER_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Runs a throwaway PostgreSQL server for a test and removes it afterwards. start() makes a
// temporary directory, creates the database files in it and starts the server on a port that was
// free; the port, address and password file are for use once it returns true. Outside programs go
// through run(), which forks and waits. stop() ends the server and deletes the directory, also
// after a failed start, and the destructor calls it. Call stop() before a second start(), since
// one object keeps track of one directory and one process.
class PgServer {
public:
    PgServer() = default;
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;
    ~PgServer() { stop(); }

    // The directory of the newest installed PostgreSQL's programs; empty: none.
    static std::string binDir()
    {
        std::string best;
        int bestVersion = -1;
        if (DIR* d = opendir("/usr/lib/postgresql")) {
            while (dirent* e = readdir(d)) {
                const std::string bin = std::string("/usr/lib/postgresql/") + e->d_name + "/bin";
                // Compared as numbers, so 16 beats 9, which text order would not give. A name
                // without a leading number counts as 0.
                const int version = std::atoi(e->d_name);
                if (version > bestVersion && access((bin + "/initdb").c_str(), X_OK) == 0 &&
                    access((bin + "/pg_ctl").c_str(), X_OK) == 0) {
                    best = bin;
                    bestVersion = version;
                }
            }
            closedir(d);
        }
        return best;
    }

    // false and *why when it could not be started.
    bool start(std::string* why)
    {
        const std::string bin = binDir();
        if (bin.empty())
            return fail(why, "no PostgreSQL programs in /usr/lib/postgresql/*/bin (scripts/install-deps base)");
        char dirTemplate[] = "/tmp/ostrevan-pg-XXXXXX";
        if (!mkdtemp(dirTemplate))
            return fail(why, "mkdtemp failed");
        dir_ = dirTemplate;
        uid_t uid = getuid();
        gid_t gid = getgid();
        // mkdtemp opens the directory to its owner alone, so root must hand it over before the
        // postgres user can work in it.
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("postgres");
            if (!pw)
                return fail(why, "running as root and there is no postgres user to run the server as");
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            if (chown(dir_.c_str(), uid, gid) != 0)
                return fail(why, "chown of the server's directory failed");
        }
        std::random_device rd;
        password_ = "pw-" + std::to_string(rd()) + std::to_string(rd());
        passwordFile_ = dir_ + "/password";
        {
            // The inner scope closes the stream, so the password is in the file before initdb
            // reads it.
            std::ofstream f(passwordFile_);
            f << password_ << "\n";
        }
        chmod(passwordFile_.c_str(), 0600);
        if (geteuid() == 0 && chown(passwordFile_.c_str(), uid, gid) != 0)
            return fail(why, "chown of the password file failed");
        if (run(uid, gid, {bin + "/initdb", "-D", dir_ + "/data", "-U", "ostrevan", "--auth=scram-sha-256",
                           "--pwfile=" + passwordFile_, "-E", "UTF8", "--no-sync"}) != 0)
            return fail(why, "initdb failed: see " + dir_ + "/log");
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            // freePort has let go of the port before the server binds it, so another process may
            // take it in between; each attempt asks for a new one.
            port_ = freePort();
            const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_;
            // With -w, pg_ctl waits up to 60 seconds for the server to be up, so its pid file can
            // be read next.
            if (run(uid, gid, {bin + "/pg_ctl", "-D", dir_ + "/data", "-o", options, "-l", dir_ + "/server.log",
                               "-w", "-t", "60", "start"}) == 0)
                pid_ = readPid();
        }
        if (pid_ <= 0)
            return fail(why, "pg_ctl start failed: see " + dir_ + "/server.log");
        return true;
    }

    // A fast shutdown of the server's process, waited for; then its directory goes.
    void stop()
    {
        // kill with 0 or a negative number would signal a group of processes, hence the test.
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            // The server is pg_ctl's child, not this process's, so waitpid cannot wait for it.
            // Signal 0 only asks whether it exists: 600 times 50 ms gives it 30 seconds before
            // SIGKILL.
            for (int i = 0; i < 600 && ::kill(pid_, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (::kill(pid_, 0) == 0)
                ::kill(pid_, SIGKILL);
            pid_ = 0;
        }
        if (!dir_.empty()) {
            // Run as the caller, since root may delete the postgres user's files. The log that
            // run() opens lies in this directory too; Unix lets an open file be removed.
            run(getuid(), getgid(), {"/bin/rm", "-rf", dir_});
            dir_.clear();
        }
    }

    int port() const { return port_; }
    const std::string& passwordFile() const { return passwordFile_; }
    // Carries no password: the client has to take it from passwordFile().
    std::string url(const std::string& database = "postgres") const
    {
        return "postgresql://ostrevan@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }

private:
    bool fail(std::string* why, const std::string& what)
    {
        *why = what;
        return false;
    }

    static int freePort()
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address asks for port 0, for which the system picks a free one that
        // getsockname then reports. The result is 0 if either call fails.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(s);
        return port;
    }

    // The postmaster's pid: postmaster.pid's first line.
    pid_t readPid() const
    {
        std::ifstream f(dir_ + "/data/postmaster.pid");
        // Stays 0 when the file cannot be read, which start() takes as not started.
        long pid = 0;
        f >> pid;
        return pid_t(pid);
    }

    // Runs argv as uid:gid, its output to the directory's log; its exit status.
    int run(uid_t uid, gid_t gid, const std::vector<std::string>& args) const
    {
        const pid_t child = fork();
        if (child == 0) {
            // Opened before the change of user, so the descriptor works whatever that user may
            // open.
            const int log = ::open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0)
                dup2(null, 0);
            // The group goes first, because after setuid the process may no longer change it.
            if (geteuid() == 0 && uid != 0 && (setgid(gid) != 0 || setuid(uid) != 0))
                _exit(126);
            std::vector<char*> argv;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            // execv needs a null at the end, and a full path in args[0] since it does not search
            // PATH.
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child)
            return -1;
        // A program ended by a signal gives -1, like a failed fork.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir_, password_, passwordFile_;
    int port_ = 0;
    // 0 while no server runs.
    pid_t pid_ = 0;
};

#endif
