// The deployment files as an orchestrator would read them: the Kubernetes
// manifests rendered offline by `kubectl kustomize`, and the container build
// file. Neither a cluster nor an image is needed.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/yaml_lite.hpp"

namespace qp::testing {
namespace {

const std::string kDeploy = std::string(QP_SOURCE_DIR) + "/deploy";

// Reads the whole file into a string; a file that cannot be opened gives an empty string, so the
// test fails on its expectations rather than here.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard output of `command`; the test fails when it does not exit 0.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  // Reads in 4096-byte chunks until fread returns 0, so output of any length is gathered in full.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for the command and returns its wait status; a command ended by a signal fails
  // the WIFEXITED check as surely as a non-zero exit.
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

// The container build file's instructions of its last stage (the image),
// with continuation lines joined: instruction -> arguments, in order.
std::vector<std::pair<std::string, std::string>> FinalStage(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string joined;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines are skipped only between instructions, while no continuation is
    // being collected.
    if (joined.empty() && (line.empty() || line[0] == '#')) continue;
    if (!line.empty() && line.back() == '\\') {
      // The trailing backslash is replaced by a space, so "RUN a \" followed by "  && b" becomes
      // "RUN a   && b".
      joined += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    joined += line;
    // The instruction is the text before the first space; an instruction with no space gets empty
    // arguments.
    size_t sp = joined.find(' ');
    std::string op = joined.substr(0, sp);
    std::string args = sp == std::string::npos ? "" : joined.substr(sp + 1);
    // Each FROM starts a new stage, so only the last stage survives, beginning with its own FROM.
    if (op == "FROM") out.clear();
    out.emplace_back(op, args);
    joined.clear();
  }
  return out;
}

// Single-valued fields keep the last instruction of their kind, every RUN is kept in order, COPY
// arguments are joined one per line, and env holds each NAME=value pair set by ENV.
struct Image {
  std::string base;
  std::string user;
  std::vector<std::string> runs;
  std::string copies;
  std::string healthcheck;
  std::string stopsignal;
  std::string entrypoint;
  std::map<std::string, std::string> env;
  std::string expose;
  std::string workdir;
};

Image ReadImage() {
  Image img;
  for (const auto& [op, args] : FinalStage(Slurp(kDeploy + "/Containerfile"))) {
    if (op == "FROM") img.base = args;
    if (op == "USER") img.user = args;
    if (op == "RUN") img.runs.push_back(args);
    if (op == "COPY") img.copies += args + "\n";
    if (op == "HEALTHCHECK") img.healthcheck = args;
    if (op == "STOPSIGNAL") img.stopsignal = args;
    if (op == "ENTRYPOINT") img.entrypoint = args;
    if (op == "EXPOSE") img.expose = args;
    if (op == "WORKDIR") img.workdir = args;
    if (op == "ENV") {
      // Only NAME=value pairs with uppercase names are captured, and values stop at whitespace:
      // "ENV SERVER_PORT=9000 LANG=C" gives two entries, while the "ENV NAME value" form gives
      // none.
      static const std::regex kPair(R"(([A-Z_]+)=(\S+))");
      for (std::sregex_iterator it(args.begin(), args.end(), kPair), end; it != end; ++it) {
        img.env[(*it)[1]] = (*it)[2];
      }
    }
  }
  return img;
}

TEST(ContainerFile, ImageRunsThePrograms) {
  Image img = ReadImage();
  EXPECT_TRUE(std::regex_match(img.base, std::regex(R"(debian:12(-slim)?)"))) << img.base;
  std::string runs;
  for (const auto& r : img.runs) runs += r + "\n";
  // The spaces around each package name make it match only as a whole word, so " chromium " does
  // not match "chromium-driver".
  for (const char* pkg : {" chromium ", " fonts-dejavu-core ", " fonts-liberation "}) {
    EXPECT_NE(runs.find(pkg), std::string::npos) << pkg;
  }
  // The trailing space requires a separator after each source path, so "/build/server " does not
  // match "/build/server-debug".
  for (const char* prog : {"/build/server ", "/build/quireprint ", "/build/svcprobe ", "/build/chromefetch "}) {
    EXPECT_NE(img.copies.find(prog), std::string::npos) << prog << " not in the image";
  }
  EXPECT_NE(img.copies.find(" /usr/local/bin/"), std::string::npos) << img.copies;
  EXPECT_EQ(img.entrypoint, R"(["/usr/local/bin/server"])");
  EXPECT_EQ(img.stopsignal, "SIGTERM");
  EXPECT_NE(img.healthcheck.find("/livez"), std::string::npos) << img.healthcheck;
  EXPECT_NE(img.healthcheck.find("/readyz"), std::string::npos) << img.healthcheck;
  // The port the image declares must be the one the server is told to listen on.
  EXPECT_EQ(img.expose, img.env["SERVER_PORT"]);
}

TEST(ContainerFile, RunsAsAnUnprivilegedUserItCreates) {
  Image img = ReadImage();
  std::smatch m;
  // USER must be a numeric uid, optionally followed by ":gid"; a name such as "app" fails here.
  ASSERT_TRUE(std::regex_match(img.user, m, std::regex(R"(([0-9]+)(:[0-9]+)?)"))) << "USER " << img.user;
  // uid 0 is root.
  EXPECT_NE(m[1], "0");
  bool created = false;
  // A single RUN must both call useradd and pass "--uid" with that exact number followed by a
  // space.
  for (const auto& r : img.runs) created |= r.find("useradd") != std::string::npos &&
                                            r.find("--uid " + m[1].str() + " ") != std::string::npos;
  EXPECT_TRUE(created) << "no user with uid " << m[1] << " is created";
}

class Manifests : public ::testing::Test {
 protected:
  // The manifests are rendered once for the whole suite, and every test reads the same parsed
  // documents.
  static void SetUpTestSuite() {
    std::string out = RunCommand("kubectl kustomize " + kDeploy + "/k8s");
    docs_ = new std::vector<Yaml>(ParseYamlDocuments(out));
  }
  static void TearDownTestSuite() {
    delete docs_;
    docs_ = nullptr;
  }
  // Returns the first document of that kind; on a miss it records a failure and returns a static
  // empty node, so the test goes on.
  static const Yaml& Kind(const std::string& kind) {
    for (const auto& d : *docs_) {
      if (d["kind"].scalar == kind) return d;
    }
    static const Yaml none;
    ADD_FAILURE() << "no " << kind;
    return none;
  }
  // The first container of the Deployment's pod template is the one checked.
  static const Yaml& Container() { return Kind("Deployment")["spec"]["template"]["spec"]["containers"][0]; }
  static int Env(const std::string& name) {
    // std::stoi throws on a non-numeric value, and gtest reports that as a failure of the calling
    // test.
    return std::stoi(Container()["env"].Find("name", name)["value"].scalar);
  }
  static inline std::vector<Yaml>* docs_ = nullptr;
};

TEST_F(Manifests, ProbesReachTheServersEndpoints) {
  const Yaml& c = Container();
  // The container port is found by its name "http", which the probes and the Service may use in
  // place of the number.
  const std::string port = c["ports"].Find("name", "http")["containerPort"].scalar;
  EXPECT_EQ(port, c["env"].Find("name", "SERVER_PORT")["value"].scalar);
  EXPECT_EQ(port, ReadImage().env["SERVER_PORT"]);
  const struct {
    const char* probe;
    const char* path;
  } probes[] = {{"readinessProbe", "/readyz"}, {"livenessProbe", "/livez"}, {"startupProbe", "/livez"}};
  for (const auto& p : probes) {
    const Yaml& get = c[p.probe]["httpGet"];
    EXPECT_EQ(get["path"].scalar, p.path) << p.probe;
    EXPECT_TRUE(get["port"].scalar == "http" || get["port"].scalar == port) << p.probe << " port " << get["port"].scalar;
  }
  const Yaml& svc = Kind("Service")["spec"]["ports"][0];
  EXPECT_TRUE(svc["targetPort"].scalar == "http" || svc["targetPort"].scalar == port);
}

TEST_F(Manifests, TheDrainEndsBeforeTheKill) {
  // The kill must come after the shutdown delay and timeout have both run out: with a delay of 5
  // and a timeout of 20, the grace period must be at least 26.
  const int grace = std::stoi(Kind("Deployment")["spec"]["template"]["spec"]["terminationGracePeriodSeconds"].scalar);
  EXPECT_GT(grace, Env("SHUTDOWN_DELAY") + Env("SHUTDOWN_TIMEOUT"));
  EXPECT_GT(Env("SHUTDOWN_DELAY"), 0);
  EXPECT_GT(Env("PDF_QUEUE_LIMIT"), 0);
}

TEST_F(Manifests, PodRunsAsTheImagesUserAndFindsItsConfiguration) {
  const Yaml& pod = Kind("Deployment")["spec"]["template"]["spec"];
  EXPECT_EQ(pod["securityContext"]["runAsNonRoot"].scalar, "true");
  // Drops any ":gid" part, so "10001:10001" gives "10001"; with no colon, find returns npos and
  // substr keeps the whole string.
  std::string image_uid = ReadImage().user.substr(0, ReadImage().user.find(':'));
  EXPECT_EQ(pod["securityContext"]["runAsUser"].scalar, image_uid);

  // Both files in one ConfigMap, mounted where the server looks for them
  // (the "config" folder under its working directory).
  const Yaml& cm = Kind("ConfigMap");
  EXPECT_NE(cm["data"]["pdf_defaults.json"].scalar, "");
  EXPECT_NE(cm["data"]["image_replacements.json"].scalar, "");
  std::string mounted_from;
  // The ConfigMap is matched to a volume by its metadata name; if several volumes match, the last
  // one wins.
  for (const auto& v : pod["volumes"].list) {
    if (v["configMap"]["name"].scalar == cm["metadata"]["name"].scalar) mounted_from = v["name"].scalar;
  }
  ASSERT_NE(mounted_from, "") << "the ConfigMap is not a volume";
  // With WORKDIR /app, the mount must be at /app/config.
  EXPECT_EQ(Container()["volumeMounts"].Find("name", mounted_from)["mountPath"].scalar,
            ReadImage().workdir + "/config");
}

TEST_F(Manifests, ScalingAndDisruptionTargetTheDeployment) {
  const std::string name = Kind("Deployment")["metadata"]["name"].scalar;
  const Yaml& hpa = Kind("HorizontalPodAutoscaler")["spec"];
  EXPECT_EQ(hpa["scaleTargetRef"]["name"].scalar, name);
  EXPECT_EQ(hpa["metrics"][0]["resource"]["name"].scalar, "cpu");
  // At least two replicas are required at all times.
  EXPECT_GE(std::stoi(hpa["minReplicas"].scalar), 2);
  const Yaml& pdb = Kind("PodDisruptionBudget")["spec"];
  // The budget must select pods by the same name label that the Deployment selects on.
  EXPECT_EQ(pdb["selector"]["matchLabels"]["app.kubernetes.io/name"].scalar,
            Kind("Deployment")["spec"]["selector"]["matchLabels"]["app.kubernetes.io/name"].scalar);
  // Requests sized for the server and its browsers, not left to defaults.
  const Yaml& requests = Container()["resources"]["requests"];
  EXPECT_NE(requests["cpu"].scalar, "");
  EXPECT_NE(requests["memory"].scalar, "");
}

}  // namespace
}  // namespace qp::testing
