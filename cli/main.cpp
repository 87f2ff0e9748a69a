// quenbrill: the photo-to-comic conversion and the image operations without a window.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/raster.h"
#include "core/version.h"
#include "io/imageio.h"

using namespace qbcli;

int main(int argc, char** argv) {
  CLI::App app{"Quenbrill: turns photos into comic and poster pictures.", "quenbrill"};
  app.require_subcommand(1);
  app.fallthrough(false);
  app.set_version_flag("--version", "quenbrill " QUENBRILL_VERSION);
  app.footer(
      "Run 'quenbrill COMMAND --help' for the options of a command.\n"
      "Exit status: 0 all done, 1 some inputs failed (the others were done), 2 usage error.\n"
      "QUENBRILL_MAX_RASTER_BYTES=N refuses pictures whose pixel buffer needs more than N bytes\n"
      "(default 2 GiB).\n"
      "QUENBRILL_MAX_PIXELS=N refuses pictures of more than N pixels (default 268435456,\n"
      "16384 x 16384; 0: no limit); --max-pixels overrides it.");

  // The subcommands, in the order --help lists them.
  std::vector<TCommand> commands;
  for (TCommand (*add)(CLI::App&) :
       {AddConvert, AddApply, AddCompose, AddInfo, AddStyles, AddBlends, AddFormats})
    commands.push_back(add(app));

  // A budget for one pixel buffer, for batch runs that must not let a file
  // declaring a huge picture take the machine's memory.
  if (const char* cap = std::getenv("QUENBRILL_MAX_RASTER_BYTES"); cap && *cap) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long bytes = std::strtoull(cap, &end, 10);
    if (errno != 0 || *end != '\0' || bytes == 0 || cap[0] == '-') {
      PrintError(std::string("QUENBRILL_MAX_RASTER_BYTES=") + cap +
                 ": expected a positive number of bytes");
      return kExitUsage;
    }
    SetMaxRasterBytes(bytes);
  }

  // The picture-size policy; --max-pixels, parsed below, overrides both.
  SetMaxPixels(kDefaultMaxPixels);
  if (const char* limit = std::getenv("QUENBRILL_MAX_PIXELS"); limit && *limit) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long pixels = std::strtoull(limit, &end, 10);
    if (errno != 0 || *end != '\0' || limit[0] == '-') {
      PrintError(std::string("QUENBRILL_MAX_PIXELS=") + limit +
                 ": expected a number of pixels (0: no limit)");
      return kExitUsage;
    }
    SetMaxPixels(pixels);
  }

  // Name an unknown command plainly (the parser would only say that one is
  // required).
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    std::string names;
    for (const TCommand& c : commands) {
      known = known || c.App->check_name(argv[1]);
      names += (names.empty() ? "" : ", ") + c.App->get_name();
    }
    if (!known) {
      PrintError(std::string("unknown command '") + argv[1] + "' (" + names + ")");
      std::fprintf(stderr, "Run 'quenbrill --help' for usage.\n");
      return kExitUsage;
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();  // the help of the subcommand named, if any
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::CallForVersion&) {
    std::cout << "quenbrill " QUENBRILL_VERSION "\n";
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    PrintError(e.what());
    std::fprintf(stderr, "Run 'quenbrill --help' or 'quenbrill COMMAND --help' for usage.\n");
    return kExitUsage;
  }

  for (const TCommand& c : commands) {
    if (!c.App->parsed()) continue;
    try {
      return c.Run();
    } catch (const TUsageError& e) {
      PrintError(e.what());
      return kExitUsage;
    } catch (const std::exception& e) {
      PrintError(e.what());
      return kExitFailed;
    }
  }
  return kExitUsage;
}
