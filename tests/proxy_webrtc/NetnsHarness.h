#ifndef GLIMMET_TESTS_NETNS_HARNESS_H
#define GLIMMET_TESTS_NETNS_HARNESS_H

// A private network namespace for the WebRTC tests (loopback plus 127.0.0.2, nothing that
// leaves the machine), which the test process enters, and child processes with line pipes.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace glimmet::webrtc::test
{
	inline int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

	class Netns
	{
		public:
			// Makes the namespace and moves the calling thread into it; Ok() tells whether that worked.
			explicit Netns(const std::string& tag)
			{
				if (geteuid() != 0) return;
				m_Name = "glm-" + tag + "-" + std::to_string(getpid());
				Run("ip netns del " + m_Name);
				if (Run("ip netns add " + m_Name) != 0) return;
				if (Exec("ip link set lo up") != 0 || Exec("ip addr add 127.0.0.2/8 dev lo") != 0) return;
				m_Original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
				int fd = open(("/run/netns/" + m_Name).c_str(), O_RDONLY | O_CLOEXEC);
				if (fd < 0) return;
				m_Ok = setns(fd, CLONE_NEWNET) == 0;
				close(fd);
			}
			~Netns()
			{
				if (m_Original >= 0)
				{
					if (setns(m_Original, CLONE_NEWNET) != 0) {}
					close(m_Original);
				}
				if (!m_Name.empty()) Run("ip netns del " + m_Name);
			}
			bool Ok() const { return m_Ok; }
			const std::string& Name() const { return m_Name; }
			// Runs a command inside the namespace; returns its exit status.
			int Exec(const std::string& cmd) const { return Run("ip netns exec " + m_Name + " " + cmd); }

		private:
			std::string m_Name;
			int m_Original = -1;
			bool m_Ok = false;
	};

	class Child
	{
		public:
			// Starts argv[0] with pipes on its standard input and output; stderr goes to errFile.
			Child(const std::vector<std::string>& argv, const std::string& errFile = "/dev/null")
			{
				int in[2], out[2];
				if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
				std::vector<char*> args; // made before fork: the child only calls async-signal-safe functions
				for (auto& a: argv) args.push_back(const_cast<char*>(a.c_str()));
				args.push_back(nullptr);
				m_Pid = fork();
				if (m_Pid == 0)
				{
					setpgid(0, 0); // its own process group, so that its children end with it
					dup2(in[0], 0);
					dup2(out[1], 1);
					int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
					if (err >= 0) dup2(err, 2);
					execv(args[0], args.data());
					_exit(127);
				}
				close(in[0]);
				close(out[1]);
				m_In = in[1];
				m_Out = out[0];
			}
			~Child()
			{
				if (m_In >= 0) close(m_In);
				if (m_Out >= 0) close(m_Out);
				if (m_Pid > 0)
				{
					if (m_KillAtOnce) kill(-m_Pid, SIGKILL);
					// a short grace period after stdin closed, then SIGKILL
					for (int i = 0; i < 20; i++)
					{
						if (waitpid(m_Pid, nullptr, WNOHANG) == m_Pid)
						{
							kill(-m_Pid, SIGKILL); // what it left behind in its group
							return;
						}
						usleep(50000);
					}
					kill(-m_Pid, SIGKILL);
					kill(m_Pid, SIGKILL);
					waitpid(m_Pid, nullptr, 0);
				}
			}
			bool Started() const { return m_Pid > 0; }
			void KillAtOnce() { m_KillAtOnce = true; } // no grace period at the end (a browser)
			bool WriteLine(const std::string& line)
			{
				std::string l = line + "\n";
				return write(m_In, l.data(), l.size()) == static_cast<ssize_t>(l.size());
			}
			std::optional<std::string> ReadLine(std::chrono::milliseconds timeout)
			{
				auto end = std::chrono::steady_clock::now() + timeout;
				for (;;)
				{
					auto nl = m_Buf.find('\n');
					if (nl != std::string::npos)
					{
						std::string line = m_Buf.substr(0, nl);
						m_Buf.erase(0, nl + 1);
						return line;
					}
					auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
					if (left <= 0) return std::nullopt;
					pollfd p{m_Out, POLLIN, 0};
					if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
					char buf[65536];
					ssize_t n = read(m_Out, buf, sizeof(buf));
					if (n <= 0) return std::nullopt;
					m_Buf.append(buf, static_cast<size_t>(n));
				}
			}

		private:
			pid_t m_Pid = -1;
			bool m_KillAtOnce = false;
			int m_In = -1, m_Out = -1;
			std::string m_Buf;
	};
}

#endif
