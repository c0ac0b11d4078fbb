# Writes the manual page of a program from its own help texts, gzipped:
#   cmake -DPROGRAM=PATH -DNAME=NAME -DVERSION=X.Y.Z -DBUILD_LIB_DIR=DIR
#         -DOUTPUT=FILE.1.gz -P manpage.cmake
# "NAME --help" gives the synopsis and options; for pivane every command's
# "pivane help COMMAND" follows.  The help is asked for with HOME=~ and no
# XDG variables, so the defaults read "~/.local/share/...", not the
# builder's home.
cmake_minimum_required(VERSION 3.22)

function(help_text out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_DATA_HOME --unset=XDG_CONFIG_HOME
                    --unset=FERROX_MODULE_DIR HOME=~ ${PROGRAM} ${ARGN}
                  OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN}: exit ${status}: ${error}")
  endif()
  # The build's library directory is where the host finds its library
  # only when run from the build.
  string(REPLACE "${BUILD_LIB_DIR}" "../lib/ferrox beside its bin/" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text as roff lines shown as they are (inside .nf/.fi).
function(roff_verbatim out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}.fi\n" PARENT_SCOPE)
endfunction()

help_text(help --help)
roff_verbatim(options "${help}")
string(TOUPPER "${NAME}" title)
set(page ".TH ${title} 1 \"\" \"ferrox ${VERSION}\" \"User Commands\"\n.SH NAME\n")
if(NAME STREQUAL "ferrox-host")
  string(APPEND page "ferrox-host \\- the host program of the ferrox media service\n"
    ".SH DESCRIPTION\n"
    "\\fBferrox-host\\fR loads the service library \\fIlibferrox.so\\fR and serves the commands of "
    "\\fBpivane\\fR(1) and other clients as \\fBorg.brel.ferrox\\fR on the session bus: downloads over HTTP, "
    "conversion of aac audio with \\fBffmpeg\\fR(1), imports into the music library, and videos sent to "
    "AirPlay receivers. Where no session bus runs it starts a private one and leaves its address in "
    "\\fI$XDG_RUNTIME_DIR/ferrox/bus-address\\fR (or under the device root). It stops on SIGINT or SIGTERM, "
    "and when its bus connection closes. It leaves with exit status 1 when another connection owns the name.\n"
    ".SH OPTIONS\n${options}"
    ".SH FILES\n"
    ".TP\n\\fI$XDG_CONFIG_HOME/ferrox/ferrox.conf\\fR (default \\fI~/.config/ferrox/ferrox.conf\\fR)\n"
    "Options as \\fIkey\\fR = \\fIvalue\\fR lines: \\fBroot\\fR, \\fBmax-transfers\\fR, \\fBmodule-dir\\fR, "
    "\\fBlog-stderr\\fR (true or false), and pivane's \\fBtimeout\\fR; \"#\" starts a comment. "
    "The command line wins.\n"
    ".TP\n\\fI/usr/lib/systemd/user/ferrox.service\\fR\nthe systemd user unit.\n"
    ".SH SEE ALSO\n\\fBpivane\\fR(1), \\fBsystemctl\\fR(1), \\fBjournalctl\\fR(1)\n")
else()
  string(APPEND page "pivane \\- the command-line companion of the ferrox media service\n"
    ".SH DESCRIPTION\n"
    "\\fBpivane\\fR sends commands to the ferrox service (\\fBferrox-host\\fR(1)) on the session bus, "
    "follows downloads and AirPlay playback, and lists the music library. When nobody serves "
    "\\fBorg.brel.ferrox\\fR it asks the bus to start the service. Exit status: 0 done, 1 failed, 2 usage error.\n"
    ".SH OPTIONS\n${options}"
    ".SH COMMANDS\n")
  string(REGEX MATCHALL "\n  [a-z]+ " words "${help}")
  foreach(word ${words})
    string(STRIP "${word}" word)
    help_text(command help ${word})
    roff_verbatim(command "${command}")
    string(APPEND page ".SS ${word}\n${command}")
  endforeach()
  string(APPEND page ".SH FILES\n"
    ".TP\n\\fI$XDG_CONFIG_HOME/ferrox/ferrox.conf\\fR (default \\fI~/.config/ferrox/ferrox.conf\\fR)\n"
    "\\fBroot\\fR and \\fBtimeout\\fR as \\fIkey\\fR = \\fIvalue\\fR lines, read as the options of the same "
    "names; the command line wins.\n"
    ".SH SEE ALSO\n\\fBferrox-host\\fR(1)\n")
endif()

get_filename_component(dir "${OUTPUT}" DIRECTORY)
string(REGEX REPLACE "\\.gz$" "" plain "${OUTPUT}")
file(WRITE "${plain}" "${page}")
# gzip -n: no name or time stamp, so the same page gives the same bytes.
execute_process(COMMAND gzip -9nf "${plain}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${plain} failed")
endif()
