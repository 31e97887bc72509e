// vx42b-poll against vx42b-sim, publishing to a real mosquitto broker; a
// real subscriber checks what arrives.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.h"

#ifdef VX42B_POLL_WITH_NET
#include "mqtt_broker.h"
#endif

namespace {

#if defined(VX42B_POLL_WITH_NET) && defined(VX42B_SIM_EXE)

using namespace vxpoll::e2e;
using namespace std::chrono_literals;
using testing_support::MosquittoBroker;
using testing_support::MqttReceived;
using testing_support::MqttRecorder;

Json::Value Parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) return Json::Value();
    return v;
}

bool IsTopic(const MqttReceived& m, const std::string& topic) { return m.topic == topic; }

bool HasAlarm(const MqttReceived& m, const std::string& key)
{
    const Json::Value list = Parse(m.payload);
    for (const Json::Value& a : list)
        if (a["key"].asString() == key) return true;
    return false;
}

// Reads the poller's JSON lines until a log line starting with `prefix`.
bool WaitForLog(Child& poll, const std::string& prefix, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!poll.ReadLine(line, 1s)) continue;
        const Json::Value v = Parse(line);
        if (v["event"].asString() == "log" && v["text"].asString().rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Keeps reading the poller's standard output, so that it never blocks on a
// full pipe while the test waits on the broker.
class Drain {
public:
    explicit Drain(Child& child)
        : thread_([this, &child] {
              std::string line;
              while (!stop_) child.ReadLine(line, 1s);
          })
    {}
    ~Drain() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Json::Value Change(int round, const char* path, int value)
{
    Json::Value c;
    c["round"] = round;
    c["set"][path] = value;
    return c;
}

std::vector<std::string> PollArgs(const std::string& port, const std::string& config,
                                  const std::vector<std::string>& extra)
{
    std::vector<std::string> argv{PollExe(), "--json", "--plugin", PluginPath(), "--port", port, "--config", config};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

TEST(PollMqtt, RetainedStatusStateAlarmsEventsDiscoveryAndOfflineOnStop)
{
    TempDir dir;
    MosquittoBroker broker(dir.Path());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    MqttRecorder live(broker.Port(), {"site-17/#", "homeassistant/#"});
    ASSERT_TRUE(live.WaitSubscribed(10s));

    // A battery fuse fails in round 2 and is mended in round 4.
    Json::Value schedule(Json::arrayValue);
    schedule.append(Change(2, "dc[0].fuse_state[3]", 3));
    schedule.append(Change(4, "dc[0].fuse_state[3]", 0));
    Sim sim(dir.Write("scenario.json", StillScenario([&schedule](Json::Value& s) { s["schedule"] = schedule; })));
    ASSERT_FALSE(sim.Path().empty()) << sim.Err();
    Child poll(
        PollArgs(sim.Path(), dir.Write("config.json", TestConfig(1000)),
                 {"--mqtt", broker.Url() + "/site-17", "--mqtt-discovery", "--mqtt-manufacturer", "Example Power"}));
    Drain drain(poll);

    MqttReceived m;
    ASSERT_TRUE(
        live.WaitFor([](const MqttReceived& r) { return IsTopic(r, "site-17/status") && r.payload == "online"; }, 20s))
        << poll.Out() << poll.Err();

    // State topics carry the simulated values under the JSON publish event's field names.
    struct StateCase {
        const char* topic;
        const char* deviceType;
        std::function<void(const Json::Value&)> check;
    };
    const std::vector<StateCase> states{
        {"site-17/21/state", "vx42b-dc",
         [](const Json::Value& s) {
             EXPECT_FLOAT_EQ(s["v"].asFloat(), 53.5f);
             EXPECT_FLOAT_EQ(s["i"].asFloat(), 40.2f);
             EXPECT_FLOAT_EQ(s["battery_i"][1].asFloat(), 4.9f);
         }},
        {"site-17/11/state", "vx42b-ac",
         [](const Json::Value& s) {
             EXPECT_FLOAT_EQ(s["channels"][1]["a"].asFloat(), 230.0f);
             EXPECT_FLOAT_EQ(s["ia"].asFloat(), 12.5f);
         }},
        {"site-17/1/state", "vx42b-rc",
         [](const Json::Value& s) {
             ASSERT_EQ(s["modules"].size(), 2u);
             EXPECT_FLOAT_EQ(s["modules"][0]["module_value"].asFloat(), 20.4f);
         }},
    };
    for (const StateCase& c : states) {
        SCOPED_TRACE(c.topic);
        ASSERT_TRUE(live.WaitFor([&c](const MqttReceived& r) { return IsTopic(r, c.topic); }, 20s, &m));
        const Json::Value s = Parse(m.payload);
        EXPECT_EQ(s["device_type"].asString(), c.deviceType);
        EXPECT_FALSE(s["time"].asString().empty());
        c.check(s);
    }

    // The alarm list follows the schedule: DC_3 present, then gone.
    bool raisedSeen = false;
    ASSERT_TRUE(live.WaitFor(
        [&raisedSeen](const MqttReceived& r) {
            if (!IsTopic(r, "site-17/21/alarms")) return false;
            if (HasAlarm(r, "DC_3")) raisedSeen = true;
            return raisedSeen && r.payload == "[]";
        },
        30s))
        << poll.Err();
    for (const MqttReceived& r : live.Messages()) {
        if (!IsTopic(r, "site-17/21/alarms") || !HasAlarm(r, "DC_3")) continue;
        const Json::Value alarm = Parse(r.payload)[0];
        for (const char* key : {"key", "code", "level", "name", "text", "since"})
            EXPECT_TRUE(alarm.isMember(key)) << key;
        break;
    }
    // Each transition went to the events topic.
    for (const char* transition : {"raised", "cleared"}) {
        EXPECT_TRUE(live.WaitFor(
            [transition](const MqttReceived& r) {
                const Json::Value e = Parse(r.payload);
                return IsTopic(r, "site-17/events") && e["key"].asString() == "DC_3" &&
                       e["transition"].asString() == transition && e["data_id"].asUInt() == 21 && !r.retained;
            },
            5s))
            << transition;
    }

    // Discovery: a sensor per value with its unit and class, a diagnostic per
    // setting, a problem sensor per alarm item, one device, the poller as origin.
    struct DiscoveryCase {
        const char* topic;
        const char* stateTopic;
        const char* unit;
        const char* deviceClass;
        const char* templateHas;
        const char* name;
        const char* category;  // entity_category, "" for none
    };
    const std::vector<DiscoveryCase> configs{
        {"homeassistant/sensor/vx42b_site-17/21_v/config", "site-17/21/state", "V", "voltage", "value_json.v",
         "DC 21 output voltage", ""},
        {"homeassistant/sensor/vx42b_site-17/21_battery_i_2/config", "site-17/21/state", "A", "current",
         "value_json.battery_i[1]", "DC 21 battery 2 battery-group current", ""},
        {"homeassistant/sensor/vx42b_site-17/11_channel2_f/config", "site-17/11/state", "Hz", "frequency",
         "value_json.channels[1].f", "AC 11 channel 2 input frequency", ""},
        {"homeassistant/sensor/vx42b_site-17/1_ac_param_1/config", "site-17/1/state", "", "", "value_json.ac_param[0]",
         "rectifiers index 1 AC distribution parameter", "diagnostic"},
        {"homeassistant/binary_sensor/vx42b_site-17/21_dc_3_fuse_4/config", "site-17/21/alarms", "", "problem",
         "\"DC_3\"", "DC 21 Battery fuse fault, fuse 4", ""},
        {"homeassistant/binary_sensor/vx42b_site-17/1_rc_0_module_2/config", "site-17/1/alarms", "", "problem",
         "\"RC_0\"", "rectifiers Rectifier module fault, module 2", ""},
    };
    std::string deviceId;
    for (const DiscoveryCase& c : configs) {
        SCOPED_TRACE(c.topic);
        ASSERT_TRUE(live.WaitFor([&c](const MqttReceived& r) { return IsTopic(r, c.topic); }, 10s, &m));
        const Json::Value config = Parse(m.payload);
        EXPECT_EQ(config["state_topic"].asString(), c.stateTopic);
        EXPECT_EQ(config["unit_of_measurement"].asString(), c.unit);
        EXPECT_EQ(config["device_class"].asString(), c.deviceClass);
        EXPECT_NE(config["value_template"].asString().find(c.templateHas), std::string::npos);
        EXPECT_EQ(config["name"].asString(), c.name);
        EXPECT_EQ(config["entity_category"].asString(), c.category);
        const bool measurement = std::string(c.unit) != "";
        EXPECT_EQ(config["state_class"].asString(), measurement ? "measurement" : "");
        EXPECT_EQ(config["availability_mode"].asString(), "all");
        EXPECT_EQ(config["availability"][0]["topic"].asString(), "site-17/status");
        EXPECT_EQ(config["availability"][1]["topic"].asString(), "site-17/line");
        EXPECT_FALSE(config["unique_id"].asString().empty());
        EXPECT_EQ(config["default_entity_id"].asString(), config["unique_id"].asString());
        EXPECT_FALSE(config.isMember("object_id"));
        EXPECT_EQ(config["origin"]["name"].asString(), "vx42b-poll");
        EXPECT_FALSE(config["origin"]["sw_version"].asString().empty());
        EXPECT_EQ(config["device"]["model"].asString(), "VX42B");
        EXPECT_EQ(config["device"]["manufacturer"].asString(), "Example Power");
        // What the simulated system reported in its device information.
        EXPECT_EQ(config["device"]["sw_version"].asString(), "VX42B");
        if (deviceId.empty()) deviceId = config["device"]["identifiers"][0].asString();
        EXPECT_EQ(config["device"]["identifiers"][0].asString(), deviceId);
    }
    // Counts that size a record are no entities.
    EXPECT_FALSE(live.WaitFor(
        [](const MqttReceived& r) {
            return r.topic.find("_count/config") != std::string::npos ||
                   r.topic.find("_dc_m/config") != std::string::npos;
        },
        0s));

    // A subscriber that comes later gets status, state and alarms from the broker's retained store.
    {
        MqttRecorder late(broker.Port(), {"site-17/#"});
        for (const char* topic :
             {"site-17/status", "site-17/line", "site-17/21/state", "site-17/21/alarms", "site-17/1/alarms"}) {
            EXPECT_TRUE(late.WaitFor([topic](const MqttReceived& r) { return IsTopic(r, topic) && r.retained; }, 10s))
                << topic;
        }
    }

    drain.Stop();
    poll.Kill(SIGTERM);
    EXPECT_EQ(poll.Collect(20s), 0) << poll.Err();
    EXPECT_TRUE(live.WaitFor(
        [](const MqttReceived& r) { return IsTopic(r, "site-17/status") && r.payload == "offline"; }, 10s));
    MqttRecorder after(broker.Port(), {"site-17/status"});
    EXPECT_TRUE(after.WaitFor([](const MqttReceived& r) { return r.payload == "offline" && r.retained; }, 10s));
}

TEST(PollMqtt, BrokerDownAtStartThenRestartedGetsTheLatestStateAndTheWillOnACrash)
{
    TempDir dir;
    MosquittoBroker broker(dir.Path());
    Sim sim(dir.Write("scenario.json", StillScenario()));
    ASSERT_FALSE(sim.Path().empty()) << sim.Err();
    // No broker yet: the poller polls and keeps trying.
    Child poll(PollArgs(sim.Path(), dir.Write("config.json", TestConfig(1000)), {"--mqtt", broker.Url()}));
    ASSERT_TRUE(WaitForLog(poll, "mqtt: cannot connect to " + broker.Url(), 20s)) << poll.Unread() << poll.Err();

    ASSERT_TRUE(broker.Start()) << broker.Log();
    {
        MqttRecorder first(broker.Port(), {"vx42b/1/#"});
        EXPECT_TRUE(first.WaitFor(
            [](const MqttReceived& r) { return IsTopic(r, "vx42b/1/status") && r.payload == "online"; }, 30s))
            << poll.Unread();
        EXPECT_TRUE(first.WaitFor([](const MqttReceived& r) { return IsTopic(r, "vx42b/1/21/state"); }, 20s));
    }

    // A restart forgets every retained message (no persistence); the poller sends them again.
    broker.Stop();
    ASSERT_TRUE(WaitForLog(poll, "mqtt: connection to ", 20s)) << poll.Unread();
    ASSERT_TRUE(broker.Start()) << broker.Log();
    ASSERT_TRUE(WaitForLog(poll, "mqtt: connected again to ", 40s)) << poll.Unread();
    Drain drain(poll);
    MqttRecorder second(broker.Port(), {"vx42b/1/#"});
    for (const char* topic : {"vx42b/1/status", "vx42b/1/21/state", "vx42b/1/11/alarms"}) {
        EXPECT_TRUE(second.WaitFor([topic](const MqttReceived& r) { return IsTopic(r, topic); }, 20s)) << topic;
    }

    // A crash leaves the last will.
    second.Clear();
    drain.Stop();
    poll.Kill(SIGKILL);
    poll.Collect(10s);
    EXPECT_TRUE(second.WaitFor(
        [](const MqttReceived& r) { return IsTopic(r, "vx42b/1/status") && r.payload == "offline"; }, 20s));
}

TEST(PollMqtt, RefusesCredentialsInTheUrlAndCaWithoutTls)
{
    TempDir dir;
    const std::string config = dir.Write("config.json", TestConfig(1000));
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases{
        {{"--mqtt", "mqtt://user:secret@127.0.0.1:1/x"}, "--mqtt-auth FILE"},
        {{"--mqtt", "mqtt://127.0.0.1:1", "--mqtt-ca", config}, "--mqtt-ca needs an mqtts:// URL"},
        {{"--mqtt", "http://127.0.0.1"}, "expected mqtt://"},
        {{"--mqtt", "mqtt://127.0.0.1:1", "--mqtt-auth", dir.Path() + "/missing"}, "cannot read"},
        {{"--mqtt-discovery"}, "--mqtt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        Child poll(PollArgs("/dev/null", config, c.args));
        EXPECT_EQ(poll.Collect(20s), 2);
        EXPECT_NE(poll.Err().find(c.message), std::string::npos) << poll.Err();
    }
}

#else

TEST(PollMqtt, NeedsTheNetworkOutputsAndTheSimulator) { GTEST_SKIP() << "built without libmosquitto or the simulator"; }

#endif

}  // namespace
