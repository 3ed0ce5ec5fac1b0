# Whether Pd's package manager takes a package for a Pd announcing a platform: Pd's own
# pd_deken.tcl (of some Pd release) is loaded as the GUI loads it, with stand-ins for the GUI
# around it, and its own procedures decide: its file name parser reads the package's
# architectures from the name, architecture_match compares them with the platform that Pd's
# core announced through set_platform.
#   tclsh deken-match.tcl PD_DEKEN_TCL PACKAGE_FILE_NAME OS MACHINE FLOATSIZE
# Prints "match" or "no-match", and the architectures the parser read.
lassign $argv deken_file package os machine floatsize

# The GUI around the file: Pd's console, translations, preferences and menus; Tk is not loaded.
# Matching uses none of them.
set ::current_plugin_loadpath ""
set ::sys_staticpath {}
set ::sys_searchpath {}
namespace eval ::pdwindow {
    foreach p {debug verbose post error fatal logpost} { proc $p {args} {} }
}
namespace eval ::pd_guiprefs {
    proc read {args} { return "" }
    proc write {args} {}
}
namespace eval ::pd_menucommands {}
proc _ {text args} { return $text }
foreach p {pdwindow pd_menucommands pd_guiprefs} { package provide $p 0.1 }
# (Tcl's own packages first: finding them needs Tcl's own unknown)
package require http
proc unknown {args} { return "" }

source $deken_file
::deken::set_platform $os $machine 32 $floatsize
if {[info procs ::deken::utilities::parse_filename] ne ""} {
    set parsed [::deken::utilities::parse_filename $package]
} else {
    set parsed [::deken::parse_filename $package]
}
set archs [lindex $parsed 2]
puts "[expr {[::deken::architecture_match $archs] ? {match} : {no-match}}]: $archs"
