/*
 * Turns parsed arguments into a Report for each team command, leaving the tmux work and the team
 * file to the mirl functions. up and down make one call each and render the outcome's rows as a
 * table; top puts its rows through the same table code, either once as plain text or repeatedly as
 * screen frames. Table cells, the title and error texts pass through shown or shown_text before
 * they are printed. Outside tmux, attach and Enter in top replace this process, so the code after
 * that call runs only when it failed.
 */
#include "cli/streams.hpp"  // first: see there

// The team commands: up, down and attach drive tmux through mirl/team; top draws mirl/top's
// rows. up and down say each step as it happens, on standard error: starting a team is long
// work, and the person should see it move.

#include <algorithm>
#include <cmath>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.hpp"
#include "cli/render.hpp"
#include "integrations/claude_settings.hpp"
#include "integrations/codex_install.hpp"
#include "integrations/gemini_install.hpp"
#include "integrations/hook_install.hpp"
#include "common/clock.hpp"
#include "common/mirlery.hpp"
#include "mirl/team.hpp"
#include "mirl/top.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/program.hpp"
#include "platform/screen.hpp"

namespace cli {

namespace fs = std::filesystem;

namespace {

// The error text goes in the third field, after the program's name; the second, for normal output,
// stays empty.
Report fail(const std::string& message) { return {failure, "", "mirl: " + shown_text(message) + "\n"}; }

// An empty argument means that none was given. top_ids tests for that itself, since only the
// default file may be absent.
fs::path team_file(const Args& args) {
    return args.team_file.empty() ? fs::path(mirl::kTeamFileName) : fs::path(args.team_file);
}

std::optional<std::string> self_path() {
    const auto self = platform::self_executable();
    if (!self) return std::nullopt;
    return self->string();
}

// A variable set to the empty string counts as unset, so an empty CODEX_HOME still gives the
// fallback under the home directory.
std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Whether the settings a client reads name this mirl's hooks: the line that installs them
// when they do not.
std::optional<std::string> missing_hooks(const std::string& client, const std::string& mirl_path) {
    const std::string home = env_or("HOME", "");
    fs::path settings;
    std::string command;
    if (client == "claude") {
        settings = fs::path(home) / ".claude" / "settings.json";
        command = integrations::hook_command(mirl_path, "prompt");
    } else if (client == "codex") {
        settings = fs::path(env_or("CODEX_HOME", home + "/.codex")) / "config.toml";
        command = integrations::codex_hook_command(mirl_path, "prompt");
    } else if (client == "gemini") {
        settings = fs::path(home) / ".gemini" / "settings.json";
        command = integrations::gemini_hook_command(mirl_path, "prompt");
    } else {
        // A client not listed above has no hooks to miss, so run_up installs nothing for it.
        return std::nullopt;
    }
    const auto text = platform::read_regular_file(settings, true);
    // A plain substring search. The command is built from this mirl's own path, so the hooks must
    // name this very path to count; a file that cannot be read counts as lacking them.
    if (text && text->find(command) != std::string::npos) return std::nullopt;
    return "mirl hook install " + client;
}

// Returns the error text, or an empty string on success. An unknown client matches no branch and
// leaves `done` holding its default empty value, which also reads as success.
std::string install_for(const std::string& client, const std::string& mirl_path) {
    std::expected<std::string, std::string> done;
    if (client == "claude") done = integrations::install_hooks({.mirl_path = mirl_path});
    if (client == "codex") done = integrations::install_codex({.mirl_path = mirl_path});
    if (client == "gemini") done = integrations::install_gemini({.mirl_path = mirl_path});
    return done ? "" : done.error();
}

// Columns two spaces apart, every cell made printable.
std::string table_text(const std::vector<std::vector<std::string>>& rows) {
    // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two bytes but one
    // column, so padding by byte length would misalign the table.
    const auto width = [](std::string_view text) {
        return static_cast<std::size_t>(
            std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    };
    std::vector<std::vector<std::string>> cells;
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        cells.emplace_back();
        for (std::size_t i = 0; i < row.size(); ++i) {
            cells.back().push_back(shown(row[i]));
            // Rows may differ in length: a column's width is added when the first row that reaches
            // it comes by.
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], width(cells.back().back()));
        }
    }
    std::string out;
    for (const auto& row : cells) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last cell gets no padding, so no line ends in filler. In a column 6 wide, "ID"
            // gets 6 + 2 - 2 = 6 spaces. The subtraction cannot wrap, since widths[i] is the
            // largest width in that column.
            if (i + 1 < row.size()) line.append(widths[i] + 2 - width(row[i]), ' ');
        }
        out += line + "\n";
    }
    return out;
}

// "5s", "3m", "2h", "4d": how long ago, in its largest whole unit.
std::string age(std::chrono::system_clock::time_point then, std::chrono::system_clock::time_point now) {
    // A time later than `now`, as after the clock was set back, counts as 0 and gives "0s". The
    // divisions drop the remainder: 7199 seconds is 7199 / 3600, so "1h".
    const long long s = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m";
    if (s < 86400) return std::to_string(s / 3600) + "h";
    return std::to_string(s / 86400) + "d";
}

// The first line of `text`, printable, at most `most` characters (an ellipsis marks a cut).
std::string one_line(std::string_view text, std::size_t most) {
    // find gives npos when there is no newline, and min turns that into the whole text.
    std::string line = shown(text.substr(0, std::min(text.find('\n'), text.size())));
    std::size_t chars = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Only a byte that starts a character is counted, so the cut cannot split one. With `most`
        // = 3, "héllo" reaches its fourth character at byte 4 and becomes "hél…"; the ellipsis
        // comes on top of the limit.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (++chars > most) return line.substr(0, i) + "…";
    }
    return line;
}

// Only the message text is limited: the peer's name and the age come on top of `most`.
std::string last_cell(const std::optional<mirl::LastMessage>& last, bool in, std::chrono::system_clock::time_point now,
                      std::size_t most) {
    if (!last) return "-";
    return (in ? "from " : "to ") + last->peer + " " + age(last->time, now) + ": " + one_line(last->text, most);
}

std::vector<std::vector<std::string>> top_cells(const std::vector<mirl::TopRow>& rows, std::size_t text_width) {
    // Read once, so that all ages in one table are measured from the same moment.
    const auto now = common::wall_now();
    std::vector<std::vector<std::string>> cells{{"ID", "CLIENT", "ONLINE", "TURN", "INBOX", "SPOOL", "RESTARTS", "LAST IN", "LAST OUT"}};
    for (const mirl::TopRow& row : rows) {
        // Absent values show as "-", which keeps an absent restart count apart from a count of 0.
        const std::string turn = !row.turn ? "-" : std::string(row.turn->busy ? "busy " : "idle ") + age(row.turn->since, now);
        cells.push_back({row.id, row.client.empty() ? "-" : row.client, row.online ? "yes" : "no", turn,
                         std::to_string(row.inbox), std::to_string(row.spool),
                         row.restarts ? std::to_string(*row.restarts) : "-", last_cell(row.last_in, true, now, text_width),
                         last_cell(row.last_out, false, now, text_width)});
    }
    return cells;
}

// The agents the view shows: the team's (of its file, and those added to its session) when
// there is a team file, else every perch.
std::vector<std::string> top_ids(const Args& args, std::string& title) {
    const fs::path file = team_file(args);
    std::error_code ec;
    // Only the default name may be missing. A file named on the command line goes on to read_team
    // even when it does not exist, and fails there.
    if (args.team_file.empty() && !fs::exists(file, ec)) {
        title = "mirl top: every perch";
        return {};
    }
    auto team = mirl::read_team(file);
    // The untouched title is the sign of failure. An empty list cannot be, because it also stands
    // for every perch; run_top therefore passes in an empty title and tests it afterwards.
    if (!team) return {};
    title = "mirl top: team " + team->name;
    std::vector<std::string> ids;
    for (const mirl::TeamAgent& agent : team->agents) ids.push_back(agent.id);
    // The file's agents keep their order at the front; a window follows only when its id is not
    // listed yet, so a listed agent's window adds no second row.
    for (const std::string& window : mirl::team_windows(team->name))
        if (std::ranges::find(ids, window) == ids.end()) ids.push_back(window);
    return ids;
}

// One screen: the title, the table cut to the window, the chosen row in reverse video.
std::string top_frame(const std::string& title, const std::vector<mirl::TopRow>& rows, std::size_t chosen,
                      platform::ScreenSize size) {
    // A width below 20 is taken as 20, which also keeps a negative value out of the unsigned cast.
    const std::size_t cols = static_cast<std::size_t>(std::max(size.cols, 20));
    // Each message text gets a quarter of the width, 30 characters in a window of 120 columns; the
    // whole line is still cut below.
    const std::string table = table_text(top_cells(rows, cols / 4));
    std::string frame = shown(title) + "   (arrows choose, Enter attaches, q quits)\r\n\r\n";
    std::size_t line_no = 0;
    // Three rows are kept back: the title, the blank line and the one the cursor lands on after
    // the last line break. With 24 rows, line_no runs from 0 to 20, so 21 table lines are drawn
    // and the frame does not scroll while the title fits on one line.
    for (std::size_t from = 0; from < table.size() && line_no + 3 < static_cast<std::size_t>(size.rows); ++line_no) {
        const std::size_t end = table.find('\n', from);
        std::string line = table.substr(from, end - from);
        from = end + 1;
        std::size_t chars = 0, cut = line.size();
        for (std::size_t i = 0; i < line.size(); ++i) {
            if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
            if (++chars > cols) {
                cut = i;
                break;
            }
        }
        // Cut before the escape sequences go on: they must not be counted as columns, and losing
        // the closing one would leave reverse video switched on.
        line.resize(cut);
        if (line_no == chosen + 1) line = "\x1b[7m" + line + "\x1b[0m";
        if (line_no == 0) line = "\x1b[1m" + line + "\x1b[0m";
        frame += line + "\r\n";
    }
    return frame;
}

void progress(std::string_view line) { std::cerr << "mirl: " << shown(line) << std::endl; }

std::string rows_text(const mirl::TeamOutcome& outcome) {
    std::vector<std::vector<std::string>> cells{{"ID", "CLIENT", "WINDOW", "STATE"}};
    for (const mirl::TeamRow& row : outcome.rows) cells.push_back({row.id, row.client, row.window, row.state});
    std::string text = table_text(cells);
    // Details go beneath the table, since a long one inside it would widen its column for every
    // row.
    for (const mirl::TeamRow& row : outcome.rows)
        if (!row.detail.empty()) text += "\n" + shown(row.id) + ": " + shown_text(row.detail) + "\n";
    return text;
}

}  // namespace

Report run_up(const Args& args) {
    const auto self = self_path();
    if (!self) return fail(platform::errno_text("cannot find this mirl's own path"));
    // The lambda holds `self` by reference, so `options` must not outlive this function. The
    // timeout is rounded up: 0.0004 seconds becomes 1 ms and not 0.
    mirl::UpOptions options{
        .file = team_file(args),
        .ids = args.ids,
        .mirl_path = *self,
        .ready_timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(args.timeout_seconds * 1000))),
        .missing_hooks = [&self](const std::string& client) { return missing_hooks(client, *self); },
        .progress = progress,
    };
    if (!args.add_agent.empty() || !args.add_run.empty()) {
        // At least one of the two is given here, so an empty one means that its partner is
        // missing.
        if (args.add_agent.empty() || args.add_run.empty() || !args.ids.empty())
            return {usage, "", "mirl: --agent and --run go together, without IDs\n"};
        auto extra = mirl::extra_agent(options.file, args.add_agent, args.add_run, args.add_task, args.add_worktree);
        if (!extra) return {usage, "", "mirl: " + shown(extra.error()) + "\n"};
        options.extra = std::move(*extra);
    } else if (!args.add_task.empty() || args.add_worktree) {
        return {usage, "", "mirl: --task and --worktree go with --agent\n"};
    }
    // Comes before team_up, which is handed the same missing_hooks check through `options`.
    if (args.install_hooks) {
        auto team = mirl::read_team(options.file);
        if (!team) return fail(team.error());
        for (const mirl::TeamAgent& agent : team->agents) {
            // Checked afresh for every agent: once a client's hooks are in place, its further
            // agents are skipped.
            if (agent.client.empty() || !missing_hooks(agent.client, *self)) continue;
            progress("installing the hooks of " + agent.client);
            if (const std::string why = install_for(agent.client, *self); !why.empty()) return fail(why);
        }
    }
    auto outcome = mirl::team_up(options);
    if (!outcome) return fail(outcome.error());
    // The table is returned even when not all went well; the exit status carries that.
    return {outcome->all_ok ? ok : failure, rows_text(*outcome), ""};
}

Report run_down(const Args& args) {
    auto outcome = mirl::team_down({.file = team_file(args), .ids = args.ids, .prune_worktrees = args.prune_worktrees, .progress = progress});
    if (!outcome) return fail(outcome.error());
    return {outcome->all_ok ? ok : failure, rows_text(*outcome), ""};
}

Report run_attach(const Args& args) {
    // tmux sets TMUX for the programs in its panes. Inside, the command runs as a child and
    // control comes back here; outside, it takes over this process.
    const bool inside = std::getenv("TMUX") != nullptr && *std::getenv("TMUX") != '\0';
    // The caller must have set args.id, which is dereferenced without a test.
    auto command = mirl::team_attach(team_file(args), *args.id, inside);
    if (!command) return fail(command.error());
    if (inside) {
        const auto end = platform::run_program({.argv = *command});
        if (!end || end->status != 0) return fail("tmux could not switch to the window");
        return {ok, "", ""};
    }
    // Replacing the process discards what its buffers still hold, so std::cout is emptied first.
    std::cout.flush();
    const platform::Error error = platform::replace_with_program({.argv = *command});
    return fail(error.text);
}

Report run_top(const Args& args) {
    std::string title;
    const std::vector<std::string> ids = top_ids(args, title);
    // top_ids sets a title whenever it succeeds, so an empty one means the team could not be read.
    // The second read only fetches the error text; should it succeed this time, the fixed message
    // is used.
    if (title.empty()) {
        auto team = mirl::read_team(team_file(args));
        return fail(team ? "cannot read the team" : team.error());
    }
    // Returns before the screen is opened, so a single listing does not depend on one; with no
    // window to measure, texts get a fixed 60 characters.
    if (args.once) {
        auto rows = mirl::top_rows(ids);
        if (!rows) return fail(rows.error());
        if (rows->empty()) return {ok, "no perches\n", ""};
        return {ok, table_text(top_cells(*rows, 60)), ""};
    }
    auto screen = platform::Screen::open();
    if (!screen) return fail(screen.error().text);
    auto watch = platform::DirWatch::create();
    if (!watch) return fail(platform::errno_text("cannot watch for changes", watch.error().code));
    auto mirlery = common::mirlery_dir();
    if (!mirlery) return fail(mirlery.error());
    std::size_t chosen = 0;
    // The ages move on with nothing changing: a quiet screen is drawn again now and then.
    constexpr auto kQuiet = std::chrono::seconds(5);
    for (;;) {
        // An empty first list means every perch and stays so; a team's list is built again each
        // round, so agents added to its session appear.
        const std::vector<std::string> now_ids = ids.empty() ? ids : top_ids(args, title);
        auto rows = mirl::top_rows(now_ids);
        if (!rows) return fail(rows.error());
        // Every perch is watched afresh: perches come and go.
        if (auto fresh = platform::DirWatch::create()) {
            using platform::Change;
            const platform::Changes changes = Change::Created | Change::Removed | Change::MovedIn |
                                              Change::MovedOut | Change::Written | Change::Gone;
            *watch = std::move(*fresh);
            (void)watch->watch(*mirlery, changes);
            // A watch that cannot be set is ignored: the periodic redraw still picks up that
            // perch's changes.
            for (const mirl::TopRow& row : *rows)
                if (const auto perch = common::perch_dir(row.id); perch && *perch) (void)watch->watch(**perch, changes);
        }
        // The list may have shrunk since the last round: with `chosen` at 4 and 3 rows left, it
        // moves to 2, the last row.
        if (!rows->empty()) chosen = std::min(chosen, rows->size() - 1);
        (*screen)->draw(top_frame(title, *rows, chosen, (*screen)->size()));
        switch ((*screen)->next(&*watch, kQuiet)) {
            case platform::ScreenEvent::Quit: return {ok, "", ""};
            case platform::ScreenEvent::Up: chosen = chosen > 0 ? chosen - 1 : 0; break;
            // The empty list is handled apart because size() - 1 would wrap round to a huge
            // number.
            case platform::ScreenEvent::Down: chosen = rows->empty() ? 0 : std::min(chosen + 1, rows->size() - 1); break;
            case platform::ScreenEvent::Enter: {
                if (rows->empty()) break;
                const bool inside = std::getenv("TMUX") != nullptr && *std::getenv("TMUX") != '\0';
                auto command = mirl::team_attach(team_file(args), (*rows)[chosen].id, inside);
                if (!command) break;  // an agent with no window: nothing to show
                if (inside) {
                    (void)platform::run_program({.argv = *command});  // best effort: the view stays either way
                    break;
                }
                // A replaced process runs no destructors, so the screen is destroyed by hand
                // first, while this code can still do it.
                screen->reset();
                const platform::Error error = platform::replace_with_program({.argv = *command});
                return fail(error.text);
            }
            default: break;
        }
    }
}

}  // namespace cli
