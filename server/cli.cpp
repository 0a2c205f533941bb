/*
 * Parses the vesk-server command line and runs one of four commands. serve builds a Server from
 * the options and blocks in sigwait until SIGINT or SIGTERM. add-user, add-app and set-quota open
 * the SQLite store in the data folder, change it once and exit. runCommandLine checks the command,
 * picks the option names that command allows, parses argv against them and dispatches. Usage
 * errors return 2 and other failures return 1.
 */
#include "cli.h"

#include "blobs.h"
#include "crypto.h"
#include "server.h"
#include "sqlitestore.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace vesk {

namespace {

    constexpr const char* usageText = R"(usage:
  vesk-server serve --data DIR [--http ADDR:PORT] [--https ADDR:PORT] [--public-url URL]
                    [--tls-cert FILE --tls-key FILE] [--test-control ADDR:PORT]
                    [--ready-file FILE] [--workers N]
  vesk-server add-user --data DIR NAME          (the password is read from standard input)
  vesk-server add-app --data DIR NAME           (prints consumer_key=... and consumer_secret=...)
  vesk-server set-quota --data DIR NAME --total BYTES [--max-file BYTES]

serve listens on --http (default 127.0.0.1:8780) and --https (default 127.0.0.1:8743);
port 0 picks a free port. Without --tls-cert/--tls-key it makes a CA and a certificate
for 127.0.0.1 and localhost in DIR/tls on its first start and prints where the CA file is.
--public-url is the address clients reach the HTTP side by (behind a reverse proxy);
upload, content and share addresses are built from it.
--test-control opens the test control interface (loopback only; for tests).
Exit codes: 0 done, 1 failed, 2 usage error.
)";

    // Prints the problem, if any, and the usage text to standard error. It returns exit code 2, so
    // callers can return its result directly.
    int usage(const std::string& problem = {})
    {
        if (!problem.empty())
            std::cerr << "vesk-server: " << problem << "\n";
        std::cerr << usageText;
        return 2;
    }

    // --key value options and positional words.
    struct Args {
        std::map<std::string, std::string> options;
        std::vector<std::string> words;
    };

    // Accepts --key value and --key=value. A later repeat of a key overwrites the earlier one, and
    // the word after a bare --key is taken as its value even if it starts with --. -h or --help
    // anywhere stops parsing with problem set to "help", which runCommandLine treats as a request,
    // not an error.
    bool parseArgs(int argc, char** argv, int first, const std::vector<std::string>& known,
        Args& out, std::string& problem)
    {
        for (int i = first; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "-h" || a == "--help") {
                problem = "help";
                return false;
            }
            if (a.rfind("--", 0) == 0) {
                std::string key = a.substr(2);
                std::string value;
                const size_t eq = key.find('=');
                if (eq != std::string::npos) {
                    value = key.substr(eq + 1);
                    key = key.substr(0, eq);
                } else {
                    if (i + 1 >= argc) {
                        problem = "missing value for " + a;
                        return false;
                    }
                    value = argv[++i];
                }
                // Each command passes its own list, so serve-only options such as --http are
                // rejected by add-user.
                if (std::find(known.begin(), known.end(), key) == known.end()) {
                    problem = "unknown option --" + key;
                    return false;
                }
                out.options[key] = value;
            } else {
                out.words.push_back(a);
            }
        }
        return true;
    }

    // Allows digits only, no sign, and at most 18 of them, so stoll cannot overflow: the largest
    // accepted value, 999999999999999999, is below the int64_t maximum of about 9.2e18. Empty text
    // gives nullopt.
    std::optional<int64_t> parseBytes(const std::string& text)
    {
        if (text.empty() || text.size() > 18
            || text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoll(text);
    }

    // Blobs::init makes DATA, DATA/blobs and DATA/tmp, so DATA/vesk.db has a folder to go in. The
    // Blobs object serves only that step and is then dropped.
    std::unique_ptr<SqliteStore> openStore(const std::string& dataDir)
    {
        Blobs blobs(dataDir);
        std::string error;
        if (!blobs.init(error)) {
            std::cerr << "vesk-server: " << error << "\n";
            return nullptr;
        }
        auto store = std::make_unique<SqliteStore>(dataDir + "/vesk.db");
        if (!store->isOpen()) {
            std::cerr << "vesk-server: cannot open the store: " << store->error() << "\n";
            return nullptr;
        }
        return store;
    }

    // Echo is turned off only when standard input is a terminal, and the saved settings are
    // restored after the line is read. Piped input gives its first line. A trailing carriage
    // return from CRLF input is stripped.
    std::string readPassword()
    {
        const bool tty = ::isatty(STDIN_FILENO);
        termios old {};
        if (tty) {
            std::cerr << "Password: " << std::flush;
            ::tcgetattr(STDIN_FILENO, &old);
            termios quiet = old;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        }
        std::string password;
        std::getline(std::cin, password);
        if (tty) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
            std::cerr << "\n";
        }
        if (!password.empty() && password.back() == '\r')
            password.pop_back();
        return password;
    }

    int serve(const Args& args)
    {
        ServerOptions o;
        auto opt = [&args](const char* key, std::string& target) {
            auto it = args.options.find(key);
            if (it != args.options.end())
                target = it->second;
        };
        opt("data", o.dataDir);
        opt("http", o.http);
        opt("https", o.https);
        opt("public-url", o.publicUrl);
        opt("tls-cert", o.tlsCert);
        opt("tls-key", o.tlsKey);
        opt("test-control", o.control);
        opt("ready-file", o.readyFile);
        // Reuses the byte parser for its digits-only check. For example, "3" and "2000" are usage
        // errors, while "16" sets o.workers to 16.
        if (auto it = args.options.find("workers"); it != args.options.end()) {
            auto n = parseBytes(it->second);
            if (!n || *n < 4 || *n > 1024)
                return usage("--workers must be 4 to 1024");
            o.workers = static_cast<int>(*n);
        }
        if (o.dataDir.empty())
            return usage("serve needs --data DIR");
        if (!args.words.empty())
            return usage("unexpected argument " + args.words.front());
        if (!o.publicUrl.empty() && o.publicUrl.rfind("http://", 0) != 0
            && o.publicUrl.rfind("https://", 0) != 0)
            return usage("--public-url must start with http:// or https://");

        // Signals are taken by this thread alone (sigwait); the listeners inherit the mask.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        // Blocking must come before the Server is built and started, because threads created
        // afterwards inherit this mask. Otherwise a listener thread could take SIGINT and end the
        // process by its default action.
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        // A write to a closed socket then fails with an error instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);

        const std::string publicUrl = o.publicUrl;
        Server server(std::move(o));
        std::string error;
        if (!server.start(error) || !server.waitReady(error)) {
            std::cerr << "vesk-server: " << error << "\n";
            server.stop();
            return 1;
        }
        std::cerr << "vesk-server: HTTP port " << server.httpPort() << ", HTTPS port "
                  << server.httpsPort();
        if (server.controlPort())
            std::cerr << ", test control port " << server.controlPort();
        std::cerr << "\nvesk-server: CA file " << server.caFile() << "\n" << std::flush;
        int signal = 0;
        // Returns when SIGINT or SIGTERM arrives; the server is then stopped and exit code 0
        // returned.
        sigwait(&stopSignals, &signal);
        std::cerr << "vesk-server: stopping\n";
        server.stop();
        return 0;
    }

} // namespace

int runCommandLine(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    // Help is answered before cryptoInit, so it works even where libsodium cannot start. It goes
    // to standard output with exit code 0.
    if (command == "-h" || command == "--help" || command == "help") {
        std::cout << usageText;
        return 0;
    }
    if (!cryptoInit()) {
        std::cerr << "vesk-server: cannot initialise libsodium\n";
        return 1;
    }
    Args args;
    std::string problem;
    // add-user and add-app accept only --data. An unknown command is rejected before any argument
    // is parsed.
    std::vector<std::string> known { "data" };
    if (command == "serve")
        known = { "data", "http", "https", "public-url", "tls-cert", "tls-key", "test-control",
            "ready-file", "workers" };
    else if (command == "set-quota")
        known = { "data", "total", "max-file" };
    else if (command != "add-user" && command != "add-app")
        return usage("unknown command " + command);
    if (!parseArgs(argc, argv, 2, known, args, problem)) {
        if (problem == "help") {
            std::cout << usageText;
            return 0;
        }
        return usage(problem);
    }
    if (command == "serve")
        return serve(args);

    const auto data = args.options.find("data");
    if (data == args.options.end() || data->second.empty())
        return usage(command + " needs --data DIR");
    // Exactly one non-empty positional NAME is required; for example, "add-user --data d alice
    // bob" is a usage error.
    if (args.words.size() != 1 || args.words.front().empty())
        return usage(command + " needs one NAME");
    const std::string name = args.words.front();
    auto store = openStore(data->second);
    if (!store)
        return 1;

    if (command == "add-user") {
        // An empty line or an empty hash from hashPassword counts as failure. addUser returning
        // false is reported as a possible duplicate name.
        const std::string password = readPassword();
        if (password.empty()) {
            std::cerr << "vesk-server: an empty password is not accepted\n";
            return 1;
        }
        const std::string hash = hashPassword(password);
        if (hash.empty() || !store->addUser(name, hash, defaultQuotaTotal, defaultMaxFileSize)) {
            std::cerr << "vesk-server: cannot add user " << name << " (does it exist already?)\n";
            return 1;
        }
        std::cerr << "vesk-server: user " << name << " added\n";
        return 0;
    }
    if (command == "add-app") {
        // The key and secret are 16 characters each from randomAlnum. They are printed on standard
        // output, unlike the status messages, which go to standard error.
        App app { 0, name, randomAlnum(16), randomAlnum(16) };
        if (!store->addApp(app)) {
            std::cerr << "vesk-server: cannot add the application\n";
            return 1;
        }
        std::cout << "consumer_key=" << app.consumerKey
                  << "\nconsumer_secret=" << app.consumerSecret << "\n";
        return 0;
    }
    // set-quota
    const auto total = args.options.find("total");
    if (total == args.options.end())
        return usage("set-quota needs --total BYTES");
    const auto bytes = parseBytes(total->second);
    std::optional<int64_t> maxFile;
    // --max-file is optional; when absent, maxFile stays nullopt and is passed to setQuota that
    // way. It is checked before --total, so a bad --max-file is reported first.
    if (auto m = args.options.find("max-file"); m != args.options.end()) {
        maxFile = parseBytes(m->second);
        if (!maxFile)
            return usage("--max-file takes a number of bytes");
    }
    if (!bytes)
        return usage("--total takes a number of bytes");
    // setQuota returning false is reported as an unknown user.
    if (!store->setQuota(name, *bytes, maxFile)) {
        std::cerr << "vesk-server: no user " << name << "\n";
        return 1;
    }
    return 0;
}

} // namespace vesk
