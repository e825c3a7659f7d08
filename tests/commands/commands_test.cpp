// The command interface on JSON text, without any window: names matched exactly, the
// strict typing of every argument and the shell's refusal texts, one table per family
// of commands; the task commands answering through the main loop, also when their
// body cannot run.
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/data_dir.h"
#include "config/settings_json.h"
#include "history/history_db.h"
#include "history/history_store.h"
#include "commands/command_call.h"
#include "support/env_vars.h"
#include "support/held_key_opening.h"
#include "support/own_process.h"
#include "support/loopback_http_server.h"
#include "support/temp_home.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::call;
using testing::err;
using testing::ok;

// One table row: the command name, its arguments as JSON text, and the answer expected back.
struct Case {
    const char* name;
    std::string args;
    Answer expected;
};

// Gives each test a fresh application state built from the default settings and a recording app
// handle. home_ is declared first, so it is constructed before app_ and context_ and destroyed
// after them.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_.state = make_app_state(default_settings());
        context_.app = &app_;
    }

    // Every command goes through call, which fails the test when a synchronous command does not
    // answer at once, when a task command answers before its task runs, or when any command
    // answers twice.
    Answer run(const std::string& name, const std::string& args, bool task = false) {
        return call(context_, app_, name, args, task);
    }

    // The row's name and arguments are streamed with each failure, so a failing row can be found
    // in a long table.
    void expect_table(const std::vector<Case>& cases, bool task = false) {
        for (const Case& c : cases) EXPECT_EQ(run(c.name, c.args, task), c.expected) << c.name << " " << c.args;
    }

    testing::TempHome home_;
    testing::RecordingAppHandle app_;
    CommandContext context_;
};

// A name is one of the 19 byte for byte, or no command at all; nothing runs then.
TEST_F(CommandsTest, NamesAreMatchedExactly) {
    // Case, a trailing space, a one-letter change and the empty name are all refused with the name
    // quoted back exactly as given.
    const std::vector<Case> cases = {
        {"Get_settings", "{}", err("unknown command \"Get_settings\"")},
        {"get_settings ", "{}", err("unknown command \"get_settings \"")},
        {"GET_SETTINGS", "{}", err("unknown command \"GET_SETTINGS\"")},
        {"", "{}", err("unknown command \"\"")},
        {"get_settingz", "{}", err("unknown command \"get_settingz\"")},
        {"Update_settings", R"({"settings":{}})", err("unknown command \"Update_settings\"")},
        {"Download_model", R"({"model":"tiny"})", err("unknown command \"Download_model\"")},
    };
    expect_table(cases);
    // The refused update_settings row wrote no settings file, the app handle recorded no event,
    // and no task was posted.
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_TRUE(app_.events().empty());
    EXPECT_EQ(app_.run_posted(), 0);
}

// Every name of the interface is known.
TEST_F(CommandsTest, EveryCommandNameIsKnown) {
    // Fifteen synchronous names and the four task names below make up the 19.
    const char* main_commands[] = {"get_settings",     "update_settings", "history_list",       "history_delete",
                                   "history_clear",    "history_export_csv", "get_diagnostics", "setup_status",
                                   "model_catalog",    "ai_catalog",      "app_version",        "platform_warning",
                                   "secret_is_plaintext", "open_url",     "open_privacy_settings"};
    for (const char* name : main_commands) {
        // Only the unknown-command text is ruled out, so an answer refusing the empty arguments
        // still proves the name is known.
        const Answer a = run(name, "{}");
        EXPECT_NE(a.text, std::string("unknown command \"") + name + "\"") << name;
    }
    const char* task_commands[] = {"submit_report", "download_engine", "download_model", "ai_test"};
    for (const char* name : task_commands) {
        // The task names run with task=true, because call would otherwise fail the test when they
        // do not answer at once.
        const Answer a = run(name, "{}", /*task=*/true);
        EXPECT_NE(a.text, std::string("unknown command \"") + name + "\"") << name;
    }
}

class HistoryCommandsArgs : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        KORU_IN_A_PROCESS_OF_ITS_OWN();
        ::testing::internal::CaptureStdout();
        // Any stdout printed while the database opens is captured and discarded.
        open_history_db();
        ::testing::internal::GetCapturedStdout();
        // An ASSERT in SetUp stops the test, so every row below can rely on HISTORY_DB being open.
        ASSERT_NE(HISTORY_DB.get(), nullptr);
    }
};

// limit accepts null and any signed 64-bit integer, negatives and both range ends included. A
// string, a boolean or any number written as a float is refused, even 3.0 and 1e2. Values above
// the signed range are refused with the number quoted back. When the arguments are not an object
// at all, the error names query.
TEST_F(HistoryCommandsArgs, ArgumentTyping) {
    const std::string limit = "invalid argument \"limit\" of command \"history_list\": ";
    const std::string query = "invalid argument \"query\" of command \"history_list\": ";
    const std::string id = "invalid argument \"id\" of command \"history_delete\": ";
    const std::string stamp = "invalid argument \"stamp\" of command \"history_export_csv\": ";
    const std::vector<Case> cases = {
        {"history_list", R"({"query":""})", ok("[]")},
        {"history_list", R"({"query":"","limit":null})", ok("[]")},
        {"history_list", R"({"query":"","limit":200})", ok("[]")},
        {"history_list", R"({"query":"","limit":-1})", ok("[]")},
        {"history_list", R"({"query":"","limit":9223372036854775807})", ok("[]")},
        {"history_list", R"({"query":"","limit":-9223372036854775808})", ok("[]")},
        {"history_list", R"({"query":"","limit":"5"})", err(limit + "expected an integer, found a string")},
        {"history_list", R"({"query":"","limit":2.5})", err(limit + "expected an integer, found a floating-point number")},
        {"history_list", R"({"query":"","limit":3.0})", err(limit + "expected an integer, found a floating-point number")},
        {"history_list", R"({"query":"","limit":1e2})", err(limit + "expected an integer, found a floating-point number")},
        {"history_list", R"({"query":"","limit":true})", err(limit + "expected an integer, found a boolean")},
        {"history_list", R"({"query":"","limit":9223372036854775808})",
         err(limit + "expected an integer, found 9223372036854775808, which is above the signed 64-bit range")},
        {"history_list", R"({"query":"","limit":18446744073709551615})",
         err(limit + "expected an integer, found 18446744073709551615, which is above the signed 64-bit range")},
        {"history_list", R"({"limit":5})", err(query + "missing required key \"query\"")},
        {"history_list", R"({"query":null})", err(query + "expected a string, found null")},
        {"history_list", R"({"query":5})", err(query + "expected a string, found an integer")},
        {"history_list", R"({"query":["a"]})", err(query + "expected a string, found an array")},
        {"history_list", R"([""])", err(query + "expected an object of named arguments, found an array")},
        {"history_list", R"(null)", err(query + "expected an object of named arguments, found null")},
        {"history_delete", R"({"id":3})", ok("null")},
        {"history_delete", R"({"id":-3})", ok("null")},
        {"history_delete", R"({"id":"3"})", err(id + "expected an integer, found a string")},
        {"history_delete", R"({"id":3.0})", err(id + "expected an integer, found a floating-point number")},
        {"history_delete", R"({"id":18446744073709551615})",
         err(id + "expected an integer, found 18446744073709551615, which is above the signed 64-bit range")},
        {"history_delete", R"({"id":null})", err(id + "expected an integer, found null")},
        {"history_delete", R"({})", err(id + "missing required key \"id\"")},
        {"history_clear", R"({})", ok("null")},
        {"history_clear", R"({"anything":[1,2]})", ok("null")},
        {"history_export_csv", R"({"query":""})", err(stamp + "missing required key \"stamp\"")},
        {"history_export_csv", R"({"query":"","stamp":20250101})", err(stamp + "expected a string, found an integer")},
        {"history_export_csv", R"({"stamp":"x"})",
         err("invalid argument \"query\" of command \"history_export_csv\": missing required key \"query\"")},
    };
    // No row has a settled database fault, so each answer here comes only from argument typing or
    // the empty database.
    expect_table(cases);
    // A refused export must leave no exports folder behind under the data directory.
    EXPECT_FALSE(fs::exists(data_dir() / "exports")) << "a refused export created its folder";
}

// The limit is optional: absent, null and 200 list the same rows.
TEST_F(HistoryCommandsArgs, AbsentLimitIsTwoHundred) {
    // Inserting 205 rows, more than 200, makes an absent limit visibly cut the list, so the
    // answers below compare full lists of 200 rows.
    for (int i = 0; i < 205; ++i) ASSERT_TRUE(insert_history("row " + std::to_string(i), "app").ok());
    const Answer absent = run("history_list", R"({"query":""})");
    ASSERT_TRUE(absent.ok);
    EXPECT_EQ(nlohmann::json::parse(absent.text).size(), 200u);
    EXPECT_EQ(run("history_list", R"({"query":"","limit":null})"), absent);
    EXPECT_EQ(run("history_list", R"({"query":"","limit":200})"), absent);
    // A query of only spaces and an unknown extra key give the same 200 rows as the empty query.
    EXPECT_EQ(run("history_list", R"({"query":"   ","extra":"ignored"})"), absent);
}

// The database is never opened here. Each history command gets well-typed arguments, so the answer
// it returns is the uninitialised-database text rather than a typing error.
TEST_F(CommandsTest, HistoryWithoutDatabase) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    const std::vector<Case> cases = {
        {"history_list", R"({"query":""})", err("履歴DBが未初期化")},
        {"history_delete", R"({"id":1})", err("履歴DBが未初期化")},
        {"history_clear", R"({})", err("履歴DBが未初期化")},
        {"history_export_csv", R"({"query":"","stamp":"1"})", err("履歴DBが未初期化")},
    };
    expect_table(cases);
}

TEST_F(CommandsTest, SettingsArgumentTyping) {
    // The settings record is decoded as a whole, so its field errors use their own wording, naming
    // the found value and the expected type, after the usual argument prefix.
    const std::string settings = "invalid argument \"settings\" of command \"update_settings\": ";
    const std::vector<Case> cases = {
        {"update_settings", R"({})", err(settings + "missing required key \"settings\"")},
        {"update_settings", R"({"settings":null})", err(settings + "expected a settings object, found null")},
        {"update_settings", R"({"settings":{"launch_at_login":"yes"}})",
         err(settings + "invalid type: string \"yes\", expected a boolean")},
        {"update_settings", R"({"settings":{"auto_enter":1}})",
         err(settings + "invalid type: integer `1`, expected a boolean")},
    };
    expect_table(cases);
    // No refused update wrote a settings file or recorded an event on the app handle.
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_TRUE(app_.events().empty());
}

// Missing keys of the record take their defaults; unknown ones are ignored.
TEST_F(CommandsTest, PartialSettingsRecordStoresDefaults) {
    ::testing::internal::CaptureStdout();
    // The save's stdout is captured and discarded; the answer is checked after the capture ends.
    const Answer a = run("update_settings", R"({"settings":{"model":"base","unknown_key":1}})");
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(a, ok("null"));
    Settings expected = default_settings();
    expected.model = "base";
    // get_settings ignores its own arguments. Its answer must equal the compact JSON of the
    // defaults with only model changed, so unknown_key must not appear in it.
    EXPECT_EQ(run("get_settings", R"({"ignored":true})"), ok(settings_to_compact_json(expected)));
}

// app_version and platform_warning ignore any arguments. open_url refuses this http address with
// its own text. open_privacy_settings answers null for any string, the empty one included.
TEST_F(CommandsTest, UtilityArgumentTyping) {
    const std::vector<Case> cases = {
        {"app_version", R"({})", ok("\"" KORU_PROJECT_VERSION "\"")},
        {"app_version", R"({"version":"9.9.9"})", ok("\"" KORU_PROJECT_VERSION "\"")},
        {"platform_warning", R"({})", ok(R"("")")},
        {"secret_is_plaintext", R"({})", ok("false")},
        {"open_url", R"({})", err("invalid argument \"url\" of command \"open_url\": missing required key \"url\"")},
        {"open_url", R"({"url":42})", err("invalid argument \"url\" of command \"open_url\": expected a string, found an integer")},
        {"open_url", R"({"url":"http://example.com"})", err("開けないURLです: http://example.com")},
        {"open_privacy_settings", R"({})",
         err("invalid argument \"which\" of command \"open_privacy_settings\": missing required key \"which\"")},
        {"open_privacy_settings", R"({"which":null})",
         err("invalid argument \"which\" of command \"open_privacy_settings\": expected a string, found null")},
        {"open_privacy_settings", R"({"which":"input-monitoring"})", ok("null")},
        {"open_privacy_settings", R"({"which":""})", ok("null")},
    };
    expect_table(cases);
}

TEST_F(CommandsTest, CataloguesAnswerTheirLists) {
    const Answer models = run("model_catalog", "{}");
    ASSERT_TRUE(models.ok);
    // Both catalogues answer with five entries. The provider list is checked on its raw text too:
    // rfind with a start position of 0 succeeds only at the start of the text, so the first object
    // must begin with its id key followed by label.
    EXPECT_EQ(nlohmann::json::parse(models.text).size(), 5u);
    const Answer providers = run("ai_catalog", R"({"x":1})");
    ASSERT_TRUE(providers.ok);
    const auto list = nlohmann::json::parse(providers.text);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0]["id"], "deepseek");
    EXPECT_EQ(providers.text.rfind(R"([{"id":"deepseek","label":)", 0), 0u) << providers.text;
}

// Task commands answer only through the main loop; their argument errors too.
TEST_F(CommandsTest, TaskArgumentTyping) {
    // Even argument errors of task commands arrive only through the main loop, because
    // expect_table passes task=true. The report argument goes through its own decoder, with its
    // own wording. That decoder also takes an array of fields by position, so three elements are
    // refused for lacking the fourth. A message of one space passes typing and is then refused as
    // empty.
    const std::string gpu = "invalid argument \"gpu\" of command \"download_engine\": ";
    const std::string model = "invalid argument \"model\" of command \"download_model\": ";
    const std::string report = "invalid argument \"report\" of command \"submit_report\": ";
    const std::string ok_report = R"({"message":"m","steps":"","email":"","include_diagnostics":false})";
    const std::vector<Case> cases = {
        {"download_engine", R"({})", err(gpu + "missing required key \"gpu\"")},
        {"download_engine", R"({"gpu":1})", err(gpu + "expected a boolean, found an integer")},
        {"download_engine", R"({"gpu":"true"})", err(gpu + "expected a boolean, found a string")},
        {"download_engine", R"({"gpu":null})", err(gpu + "expected a boolean, found null")},
        {"download_model", R"({})", err(model + "missing required key \"model\"")},
        {"download_model", R"({"model":7})", err(model + "expected a string, found an integer")},
        {"download_model", R"({"model":"tiny"})", err("未知のモデルです: tiny")},
        {"download_model", R"({"model":"../small"})", err("未知のモデルです: ../small")},
        {"submit_report", R"({"stamp":"1","createdAt":"t"})", err(report + "missing required key \"report\"")},
        {"submit_report", R"({"report":"text","stamp":"1","createdAt":"t"})",
         err(report + "invalid type: a string, expected struct Report")},
        {"submit_report", R"({"report":{"message":"m","steps":"","email":""},"stamp":"1","createdAt":"t"})",
         err(report + "missing field `include_diagnostics`")},
        {"submit_report", R"({"report":{"message":"m","steps":"","email":"","include_diagnostics":0},"stamp":"1","createdAt":"t"})",
         err(report + "invalid type: a number, expected a boolean for `include_diagnostics`")},
        {"submit_report", R"({"report":{"message":1,"steps":"","email":"","include_diagnostics":true},"stamp":"1","createdAt":"t"})",
         err(report + "invalid type: a number, expected a string for `message`")},
        {"submit_report", R"({"report":["m","",""],"stamp":"1","createdAt":"t"})",
         err(report + "invalid length 3, expected struct Report with 4 elements")},
        {"submit_report", (R"({"report":)" + ok_report + R"(,"createdAt":"t"})"),
         err("invalid argument \"stamp\" of command \"submit_report\": missing required key \"stamp\"")},
        {"submit_report", (R"({"report":)" + ok_report + R"(,"stamp":"1"})"),
         err("invalid argument \"createdAt\" of command \"submit_report\": missing required key \"createdAt\"")},
        {"submit_report", R"({"report":null,"stamp":"1","createdAt":"t"})", err(report + "expected a report object, found null")},
        {"submit_report", R"({"report":{"message":" ","steps":"","email":"","include_diagnostics":false},"stamp":"1","createdAt":"t"})",
         err("内容が空です")},
        // A key of the report given twice is refused, even when the last one would do.
        {"submit_report", R"({"report":{"message":1,"steps":"","email":"","include_diagnostics":false,"message":"m"},"stamp":"1","createdAt":"t"})",
         err(report + "duplicate field `message`")},
        {"submit_report", R"({"report":{"message":"m","steps":"","email":"","include_diagnostics":false,"include_diagnostics":false},"stamp":"1","createdAt":"t"})",
         err(report + "duplicate field `include_diagnostics`")},
        // Keys beyond the four may repeat; so may the other arguments' keys, whose last value counts.
        {"submit_report", R"({"report":{"message":" ","steps":"","email":"","include_diagnostics":false,"x":1,"x":2},"stamp":"1","createdAt":"t"})",
         err("内容が空です")},
        {"submit_report", R"({"report":{"message":" ","steps":"","email":"","include_diagnostics":false},"stamp":1,"stamp":"1","createdAt":"t"})",
         err("内容が空です")},
    };
    // With task=true, any row answered before its task ran fails the test.
    expect_table(cases, /*task=*/true);
}

TEST_F(CommandsTest, DiagnosticsRecord) {
    const Answer a = run("get_diagnostics", R"({})");
    ASSERT_TRUE(a.ok) << a.text;
    // ordered_json keeps the keys in the order the text gives them, so the comparison below checks
    // their order as well as which keys are present.
    const auto d = nlohmann::ordered_json::parse(a.text);
    std::vector<std::string> keys;
    for (const auto& item : d.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "os", "cpu", "memory_gb", "backend", "model", "language",
                                              "microphone", "recent_events"}));
    EXPECT_EQ(d["app_version"], KORU_PROJECT_VERSION);
    EXPECT_EQ(d["microphone"], "（未取得）");
    // small is the model in the default settings, as the held-key test also reads back.
    EXPECT_EQ(d["model"], "small");
}

// The report is posted from the task and its confirmation comes back through the main loop.
TEST_F(CommandsTest, ReportIsSentFromItsTask) {
    std::string body;
    // The loopback server records the request body and answers 200 with an empty object.
    // KORU_API_BASE is set to its address for this test.
    testing::LoopbackHttpServer server([&](const testing::HttpRequest& q) {
        body = q.body;
        return testing::HttpResponse::json(200, "{}");
    });
    koru::testing::ScopedEnvVar api_base("KORU_API_BASE", server.url(""));
    const Answer a = run("submit_report",
                         R"({"report":{"message":"落ちます","steps":"","email":"","include_diagnostics":false},)"
                         R"("stamp":"20250102-030405","createdAt":"2025-01-02T03:04:05.000Z"})",
                         /*task=*/true);
    EXPECT_EQ(a, ok(R"("送信しました。ありがとうございます。")"));
    // The report is also stored under the data directory, in a file named from the stamp argument.
    EXPECT_TRUE(fs::is_regular_file(data_dir() / "reports" / "report-20250102-030405.json"));
    // The message text reached the server in the body of the request.
    EXPECT_NE(body.find("落ちます"), std::string::npos) << body;
}

// This build names no engine archive for Linux: the download refuses, with its text.
TEST_F(CommandsTest, EngineDownloadWithoutArchiveAnswersItsError) {
    // The refusal comes back through the main loop like any other task answer.
    const Answer a = run("download_engine", R"({"gpu":false})", /*task=*/true);
    EXPECT_EQ(a, err("この環境向けのエンジン配布物はありません。scripts/install-engine でエンジンを導入してください"));
}

// A task's value comes back as JSON text through the main loop, not on the pool thread.
TEST_F(CommandsTest, AiTestAnswersTheFormattedTextThroughTheMainLoop) {
    testing::LoopbackHttpServer server([](const testing::HttpRequest&) {
        // The server answers with a chat-completion shape, the text in the first choice's message
        // content, quotes included.
        return testing::HttpResponse::json(200, R"({"choices":[{"message":{"content":"整形 \"済み\""}}]})");
    });
    {
        // The lock guard lives only inside this block, so it is released before the command runs
        // and takes the lock itself.
        auto s = context_.state.settings->lock();
        s->ai.provider = "custom";
        s->ai.base_url = server.url("/v1");
        s->ai.model = "m";
        s->ai.api_key = "sk-test";
    }
    // The content comes back as a JSON string, so its inner quotes arrive escaped.
    EXPECT_EQ(run("ai_test", R"({"unused":1})", /*task=*/true), ok(R"("整形 \"済み\"")"));
}

TEST_F(CommandsTest, AiTestAnswersTheFormattersError) {
    // The default settings hold no API key, so the connection test stops with that text.
    EXPECT_EQ(run("ai_test", R"({})", /*task=*/true), err("APIキーが未設定です"));
}

// A poisoned settings lock is answered with a text, on the main thread and in a task,
// so the page's promise never stays pending and the process goes on.
TEST_F(CommandsTest, PoisonedSettingsLockIsAnswered) {
    // After poison the settings lock fails. The synchronous commands answer with the lock text,
    // and so does the task command through the main loop.
    context_.state.settings->poison();
    EXPECT_EQ(run("get_settings", "{}"), err("設定ロック失敗"));
    EXPECT_EQ(run("setup_status", "{}"), err("設定ロック失敗"));
    EXPECT_EQ(run("update_settings", R"({"settings":{}})"), err("設定ロック失敗"));
    EXPECT_EQ(run("ai_test", "{}", /*task=*/true), err("設定ロック失敗"));
    // No failed command wrote a settings file or recorded an event.
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_TRUE(app_.events().empty());
}

// Calls made while start-up still opens the stored key: answers by command name, the
// order they came in, and the main loop run until the wanted ones are in.
class CallsWhileTheKeyOpens {
public:
    // Holds references only, so the context and the app handle must outlive this object.
    CallsWhileTheKeyOpens(const CommandContext& context, testing::RecordingAppHandle& app)
        : context_(context), app_(app) {}

    void call(const std::string& name, const std::string& args) {
        // Answers are keyed by name, so a second call of the same name overwrites the first
        // answer, while order_ records each reply as it arrives.
        invoke_command(context_, name, nlohmann::json::parse(args), [this, name](Result<std::string> r) {
            answers_[name] = r ? ok(*r) : err(r.error());
            order_.push_back(name);
        });
    }

    // Runs the main loop's posted tasks until every name in `names` has its answer.
    bool run_until_answered(const std::vector<std::string>& names) {
        // Runs posted tasks until every listed name has an answer; the bool from run_posted_until
        // is passed back so the caller can assert on it.
        return app_.run_posted_until([&] {
            for (const auto& n : names)
                if (!answers_.count(n)) return false;
            return true;
        });
    }

    // Read access for the checks; answers() maps each name to its latest answer.
    const std::map<std::string, Answer>& answers() const { return answers_; }
    const std::vector<std::string>& order() const { return order_; }

private:
    const CommandContext& context_;
    testing::RecordingAppHandle& app_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> order_;
};

// While start-up still opens the stored key, the commands that read the key (the
// settings, a report that is masked with it, the connection test, a model download
// that saves the settings) wait for it; every other command answers at once.
TEST_F(CommandsTest, OnlyTheCommandsThatNeedTheKeyWaitWhileTheStoredKeyOpens) {
    // Report posts get an empty object. Every other request is treated as the chat call: its
    // Authorization header is recorded and it answers with a fixed content.
    std::string authorization;
    testing::LoopbackHttpServer server([&](const testing::HttpRequest& q) {
        if (q.target == "/api/report") return testing::HttpResponse::json(200, "{}");
        authorization = q.header("Authorization").value_or("");
        return testing::HttpResponse::json(200, R"({"choices":[{"message":{"content":"済み"}}]})");
    });
    koru::testing::ScopedEnvVar api_base("KORU_API_BASE", server.url(""));
    {
        // No API key is set here, so the key ai_test sends can only come from the pending opening.
        auto s = context_.state.settings->lock();
        s->ai.provider = "custom";
        s->ai.base_url = server.url("/v1");
        s->ai.model = "m";
    }
    // The context gets the held opening of the stored key. Until release(), the commands that need
    // the key must hold their answer.
    testing::HeldKeyOpening held(context_.state.settings, "sk-opened");
    context_.stored_key = held.opening;

    const std::string report = R"({"report":{"message":"sk-opened が表示された","steps":"","email":"",)"
                               R"("include_diagnostics":false},"stamp":"s","createdAt":"t"})";
    struct Call {
        const char* name;
        std::string args;
        bool needs_key;
    };
    // needs_key marks the four rows expected to wait; every other row must answer while the key is
    // still held.
    const std::vector<Call> calls = {
        {"get_settings", "{}", true},
        {"submit_report", report, true},
        {"download_model", R"({"model":"tiny"})", true},
        {"ai_test", "{}", true},
        {"history_list", R"({"query":""})", false},
        {"history_delete", R"({"id":1})", false},
        {"history_clear", "{}", false},
        {"history_export_csv", R"({"query":"","stamp":"s"})", false},
        {"get_diagnostics", "{}", false},
        {"setup_status", "{}", false},
        {"model_catalog", "{}", false},
        {"ai_catalog", "{}", false},
        {"app_version", "{}", false},
        {"platform_warning", "{}", false},
        {"secret_is_plaintext", "{}", false},
        {"open_url", R"({"url":"ftp://x"})", false},
        {"open_privacy_settings", R"({"which":"microphone"})", false},
        {"download_engine", R"({"gpu":false})", false},
    };
    CallsWhileTheKeyOpens run(context_, app_);
    std::vector<std::string> at_once, waiting;
    for (const Call& c : calls) {
        run.call(c.name, c.args);
        (c.needs_key ? waiting : at_once).push_back(c.name);
    }
    // First the main loop runs until every at-once command has answered. Then none of the waiting
    // ones may have answered yet.
    ASSERT_TRUE(run.run_until_answered(at_once));
    for (const auto& name : waiting) EXPECT_EQ(run.answers().count(name), 0u) << name << " did not wait for the key";

    // Releasing the opening lets the held commands go on; the loop runs again until all four have
    // answered.
    held.release();
    ASSERT_TRUE(run.run_until_answered(waiting));
    const Answer settings = run.answers().at("get_settings");
    ASSERT_TRUE(settings.ok) << settings.text;
    EXPECT_EQ(nlohmann::json::parse(settings.text)["ai"]["api_key"], "sk-opened");
    EXPECT_EQ(run.answers().at("ai_test"), ok(R"("済み")"));
    // The connection test sent the opened key as a Bearer token.
    EXPECT_EQ(authorization, "Bearer sk-opened");
    EXPECT_EQ(run.answers().at("submit_report"), ok(R"("送信しました。ありがとうございます。")"));
    // The key pasted into the report is masked with the key that was opened.
    const std::string stored = testing::read_file_bytes(data_dir() / "reports" / "report-s.json");
    // The report pasted the key into its message, and the stored report file must not contain it.
    EXPECT_EQ(stored.find("sk-opened"), std::string::npos) << stored;
    // Even after waiting, the model download answers with its unknown-model refusal, so waiting
    // does not change the answer.
    EXPECT_EQ(run.answers().at("download_model"), err("未知のモデルです: tiny"));
}

// The settings commands that wait come back in the order they were called: a save
// sent after a read never overtakes it.
TEST_F(CommandsTest, HeldSettingsCommandsKeepTheirOrder) {
    // Both settings commands are held behind the key, while app_version needs no key.
    testing::HeldKeyOpening held(context_.state.settings, "sk-opened");
    context_.stored_key = held.opening;
    CallsWhileTheKeyOpens run(context_, app_);
    run.call("get_settings", "{}");
    run.call("update_settings", R"({"settings":{"model":"base"}})");
    run.call("app_version", "{}");
    ASSERT_TRUE(run.run_until_answered({"app_version"}));
    // While the key is held, only app_version has answered.
    EXPECT_EQ(run.order(), (std::vector<std::string>{"app_version"}));

    ::testing::internal::CaptureStdout();
    held.release();
    ASSERT_TRUE(run.run_until_answered({"get_settings", "update_settings"}));
    ::testing::internal::GetCapturedStdout();
    // The read answered before the save, and it still shows the default model small, so the later
    // save did not overtake it.
    EXPECT_EQ(run.order(), (std::vector<std::string>{"app_version", "get_settings", "update_settings"}));
    const auto read = nlohmann::json::parse(run.answers().at("get_settings").text);
    EXPECT_EQ(read["model"], "small");
    EXPECT_EQ(read["ai"]["api_key"], "sk-opened");
    EXPECT_EQ(run.answers().at("update_settings"), ok("null"));
    // The save took effect once it ran.
    EXPECT_EQ(context_.state.settings->lock()->model, "base");
}

// A bare context has neither application state nor app handle. The optional answer is overwritten
// by each call and checked right after it, so every refusal below must come before invoke_command
// returns.
TEST_F(CommandsTest, MissingStateOrHandleIsRefused) {
    CommandContext bare;
    std::optional<Answer> answer;
    auto capture = [&](Result<std::string> r) { answer = r ? ok(*r) : err(r.error()); };

    invoke_command(bare, "get_settings", nlohmann::json::object(), capture);
    EXPECT_EQ(answer, err("command \"get_settings\" needs the application state, which is not managed"));
    invoke_command(bare, "update_settings", nlohmann::json::parse(R"({"settings":{}})"), capture);
    // This refusal names the handle, although the state is missing as well.
    EXPECT_EQ(answer, err("command \"update_settings\" needs the application handle, which is not available"));
    // Without a handle a task could not post its answer back: refused at once.
    invoke_command(bare, "ai_test", nlohmann::json::object(), capture);
    EXPECT_EQ(answer, err("command \"ai_test\" needs the application handle, which is not available"));
    // Commands that need neither still run.
    invoke_command(bare, "app_version", nlohmann::json::object(), capture);
    EXPECT_EQ(answer, ok("\"" KORU_PROJECT_VERSION "\""));
}

}  // namespace
}  // namespace koru
