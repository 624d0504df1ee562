// varsek admin: the administration of a database server through its admin listener (users,
// databases and their users' rights, procedures, scheduled events, configuration values,
// sessions, the log and the main listener).
#pragma once

#include <string_view>

#include "tools/varsek_common.h"

namespace varsek::tool {

// The one-line usage of the admin command: the connection options before COMMAND, and the
// command's own arguments after it.
inline constexpr std::string_view kAdminSynopsis =
    "varsek admin --remote HOST[:ADMINPORT] --user U [--password P] [--tls] [--tls-ca FILE]\n"
    "             [--csv] COMMAND ...";
// The full help text. Password options follow the order ReadPassword uses: the option's value,
// then the named environment variable, then a prompt on the terminal. Each command's arguments and
// options are listed under its name.
inline constexpr std::string_view kAdminHelp =
    "Administers the database server whose admin listener is at HOST:ADMINPORT (port 12006 by\n"
    "default), logged in as an administrator. Output is an aligned table, CSV with --csv.\n"
    "  users | user NAME\n"
    "  add-user NAME --new-password P [--admin] [--max-connections N] [--description TEXT]\n"
    "  change-user NAME [--new-password P] [--admin | --no-admin] [--max-connections N]\n"
    "                   [--description TEXT]\n"
    "  delete-user NAME\n"
    "  databases | database NAME\n"
    "  add-database NAME DIR [--description TEXT]\n"
    "  change-database NAME [DIR] [--description TEXT]\n"
    "  delete-database NAME\n"
    "  grant DATABASE USER RIGHTS | grant --procedure NAME USER RIGHTS\n"
    "      RIGHTS: a comma list of read, insert, update, delete, create, alter, drop, rename,\n"
    "      maintain, backup, restore, or all; USER may be a pattern with \"*\"\n"
    "  revoke DATABASE USER | revoke --procedure NAME USER\n"
    "  procedures | add-procedure NAME | delete-procedure NAME\n"
    "  events | event NAME | delete-event NAME\n"
    "  add-event NAME --kind once|hourly|daily|weekly|monthly [--description TEXT]\n"
    "            [--start-date YYYY-MM-DD] [--end-date YYYY-MM-DD] [--start-time HH:MM]\n"
    "            [--end-time HH:MM] [--interval N] [--days sun,mon,...]\n"
    "            [--day-of-month N | --occurrence N --weekday DAY] [--months jan,feb,...]\n"
    "      (defaults: every date, the whole day, interval 1, every day and month)\n"
    "  config | config set KEY VALUE\n"
    "      KEY: deny-logins (yes/no), max-connections, connection-timeout,\n"
    "      dead-session-interval, dead-session-expiry, max-dead-sessions, temp-dir,\n"
    "      authorized, blocked (comma lists of address patterns with \"*\")\n"
    "  sessions | disconnect ID | remove ID | log [N] (the last N records, default 20)\n"
    "  server (name, description, uptime, memory, ports) | server start | server stop\n"
    "  --remote HOST[:ADMINPORT]  the server's admin listener\n"
    "  --user U --password P      an administrator's login; without --password it is taken\n"
    "                             from VARSEK_PASSWORD or asked on the terminal\n"
    "  --new-password P           also from VARSEK_NEW_PASSWORD (add-user asks on the terminal)\n"
    "  --tls                      connects through TLS, checking the server's certificate\n"
    "  --tls-ca FILE              trusts the PEM certificates of FILE instead (implies --tls)\n"
    "  --encrypted                enciphers the connection\n"
    "  --compression N            compresses the messages at level N, 0 to 9\n"
    "  --csv                      CSV instead of a table\n";
// Blank-separated names of the admin options that take a value, in the form the tool's command
// table declares them. When an option is repeated, TCommandLine::Value returns the last value, so
// "--days mon --days tue" keeps "tue". Values returns every occurrence.
inline constexpr std::string_view kAdminValueOptions =
    "--remote --user --password --new-password --max-connections --description --procedure "
    "--kind --start-date --end-date --start-time --end-time --interval --days --day-of-month "
    "--occurrence --weekday --months --compression --tls-ca";
// Blank-separated admin options given without a value. Flag() only checks that Value is not null,
// so a flag counts as set even though its stored value is empty.
inline constexpr std::string_view kAdminFlagOptions = "--csv --admin --no-admin --encrypted --tls";

// Runs the admin command on the already parsed line and returns an int status.
int RunAdmin(const TCommandLine& line);

}  // namespace varsek::tool
