// The one entry point of the commands module (libmerlon_cli_commands.so) that merlon-vpn-cli
// opens at run time. The program and the module are built from the same tree, so the options
// struct is the same on both sides; the program never opens a module of another build (it
// looks only in its own RUNPATH).
#pragma once

#include "cli_options.h"

// The module's file and the entry's symbol, as the program looks them up.
#define MERLON_CLI_COMMANDS_MODULE "libmerlon_cli_commands.so"
#define MERLON_CLI_RUN_COMMAND "merlon_cli_run_command"

// Runs the command of `options` on the running QCoreApplication's event loop and gives its
// exit code (exit_codes.h).
extern "C" int merlon_cli_run_command(const merlon::cli::CliOptions *options);
using MerlonCliRunCommand = int (*)(const merlon::cli::CliOptions *);
