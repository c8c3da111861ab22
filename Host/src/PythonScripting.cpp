// The embedded interpreter and the module `ambrel`. Everything runs on the
// thread that started the interpreter (the host's main thread).
#include "ambrel/Scripting.h"

#include "ambrel/BuiltinNodes.h"
#include "ambrel/ConsoleServices.h"
#include "ambrel/Graph.h"
#include "ambrel/Render.h"
#include "ambrel/UiHooks.h"

#include <Norv/Image/HostServices.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/MetaKeyFrameDelegate.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>
#include <Norv/Image/Undo.h>

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

namespace py = pybind11;
using namespace Norv::Image;

namespace Ambrel {

namespace {

// State shared by the module's functions and the script runners. Both pointers are borrowed and
// are null while no ScriptSession is alive, so users test them first. The running list answers
// thisNode() and ask(), while depth tells a button's runner whether another script is waiting for
// the outcome.
struct SessionState {
    Graph* graph = nullptr;
    ConsoleServices* console = nullptr;
    std::vector<std::uint64_t> running; // nodes of the buttons being run, innermost last
    int depth = 0;                      // scripts running (files and buttons)
};

SessionState& session()
{
    static SessionState s;
    return s;
}

// Module functions that cannot work without a graph come through here, so a missing one reaches
// the script as a RuntimeError instead of a null access.
Graph& sessionGraph()
{
    if (!session().graph)
        throw std::runtime_error("no graph: this command runs no script that makes nodes");
    return *session().graph;
}

// Script objects hold serial numbers, so a node deleted under them is
// reported instead of touched.
struct NodeRef {
    std::uint64_t serial = 0;
    // Looked up anew at each use. The reference is good only until something deletes the node, so
    // do not keep it across calls that may run scripts or change the graph.
    Node& get() const
    {
        Node* n = Node::live(serial);
        if (!n)
            throw py::value_error("the node no longer exists");
        return *n;
    }
};

// A knob is named by its node's serial number and its index there, not by a pointer. Copies are
// cheap, keep nothing alive, and turn into a ValueError once the lookup finds no node or no knob
// at that index.
struct KnobRef {
    std::uint64_t serial = 0;
    int index = -1;
    Knob& get() const
    {
        Node* n = Node::live(serial);
        Knob* k = n ? n->knob(index) : nullptr;
        if (!k)
            throw py::value_error("the knob's node no longer exists");
        return *k;
    }
};
// The two derived types add no data. They exist so that Python gets distinct classes that a script
// can tell apart with isinstance, while they inherit the methods bound for the base.
struct TabKnobRef : KnobRef {};
struct PyScriptKnobRef : KnobRef {};

// Picks the Python class from the knob's kind. A null knob, or one without a node, becomes None
// because there is no serial number to refer to it by.
py::object wrap(Knob* k)
{
    if (!k || !k->node())
        return py::none();
    const KnobRef ref{k->node()->serial(), k->index()};
    // A tab knob counts as Tab_Knob only when its extra number is 0; with another number it falls
    // through to the plain Knob class.
    if (k->kind() == TAB_KNOB && knobExtraInt(k->extra()) == 0)
        return py::cast(TabKnobRef{ref});
    if (k->kind() == PYSCRIPT_KNOB)
        return py::cast(PyScriptKnobRef{ref});
    return py::cast(ref);
}

py::object wrap(Node* n) { return n ? py::cast(NodeRef{n->serial()}) : py::none(); }

bool isButton(const Knob& k)
{
    return k.kind() == BUTTON_KNOB || k.kind() == PYSCRIPT_KNOB || k.kind() == STOP_BUTTON_KNOB;
}

bool isMenu(const Knob& k) { return k.kind() == ENUMERATION_KNOB || k.kind() == PRESETS_KNOB; }

bool isText(const Knob& k) { return k.kind() == STRING_KNOB || k.kind() == TEXT_KNOB; }

void pressFromScript(Knob& k); // below, beside what it puts back

// A link knob shows its target: scripts see the target's kind and value.
const Knob& shown(const Knob& k)
{
    if (k.kind() != LINK_KNOB || !k.node())
        return k;
    // The target is searched by name on the link's own node. If there is none, or the link names
    // itself, the link stands for itself. Only one step is followed, so a link to a link shows the
    // second link.
    const Knob* t = k.node()->knob(k.extraText().c_str());
    return t && t != &k ? *t : k;
}
// Reuses the lookup of the const overload and then takes off the const added for the call; the
// caller's knob was not const to begin with.
Knob& shown(Knob& k) { return const_cast<Knob&>(shown(static_cast<const Knob&>(k))); }

KnobKeyFrames& keyFramesOf(Knob& k)
{
    KnobKeyFrames* list = k.keyFrames();
    if (!list)
        throw py::type_error("knob " + k.name() + " is not a key-frame list");
    return *list;
}

// Sets the UI frame when given, then runs the delegate's action there.
void keyFrameAction(Knob& k, py::object frame, int action)
{
    // Fetched before the frame is touched, so a knob without key frames raises its TypeError while
    // the UI frame is still where it was.
    KnobKeyFrames& list = keyFramesOf(k);
    if (!frame.is_none()) {
        // Starts from a copy of the present context so that only the frame changes. The UI stays
        // on the new frame after the action; it is not put back.
        OutputContext ui = hostServices().uiContext();
        ui.setFrame(frame.cast<double>());
        HostServices::setUIContext(ui);
    }
    list.keyFrameAction(action);
}

KnobTable& tableOf(Knob& k)
{
    KnobTable* t = k.table();
    if (!t)
        throw py::type_error("knob " + k.name() + " is not a table");
    return *t;
}

void refuseNul(const std::string& text, const std::string& what)
{
    if (text.find('\0') != std::string::npos)
        throw py::value_error(what + ": the text holds a NUL character");
}

std::string reprOf(const py::handle& h) { return py::repr(h).cast<std::string>(); }

// A whole Python int (not a bool) as a 64-bit value; false when it is another
// type or beyond 64 bits (then outside any table).
bool wholeNumber(const py::handle& h, long long& out, bool& beyond)
{
    beyond = false;
    // In Python bool is a subclass of int, so it has to be ruled out by itself; otherwise True
    // would pass as row 1.
    if (py::isinstance<py::bool_>(h) || !py::isinstance<py::int_>(h))
        return false;
    const py::int_ i = py::reinterpret_borrow<py::int_>(h);
    // Compared as Python ints, since a cast of 2**63 would raise an error of its own. In this case
    // the function returns true but leaves out unset, so a caller has to look at beyond before it
    // uses the number.
    if (i > py::int_(INT64_MAX) || i < py::int_(INT64_MIN)) {
        beyond = true;
        return true;
    }
    out = i.cast<long long>();
    return true;
}

// A frame argument that is not None: a number within the frames scripts may name;
// `who` starts the message.
double checkedFrame(const std::string& who, const py::object& frame)
{
    if (py::isinstance<py::bool_>(frame) || !(py::isinstance<py::int_>(frame) || py::isinstance<py::float_>(frame)))
        throw py::type_error(who + ": frame takes a number, not " + reprOf(frame));
    // An int is compared in Python's own arithmetic, because a very large one cannot be converted
    // to a double. A float is first tested for being finite, which turns away NaN and both
    // infinities. Both limits are themselves allowed.
    const bool inRange = py::isinstance<py::int_>(frame)
                             ? !(frame > py::int_(kMostFrame) || frame < py::int_(-kMostFrame))
                             : std::isfinite(frame.cast<double>()) && std::fabs(frame.cast<double>()) <= kMostFrame;
    if (!inRange)
        throw py::value_error(who + ": frame " + reprOf(frame) + " is outside the frames from -" +
                              std::to_string(kMostFrame) + " to " + std::to_string(kMostFrame));
    return frame.cast<double>();
}

// A cell's frame argument: None for the current value (NaN), else a number
// within the frames scripts may name.
double cellFrame(const Knob& k, const py::object& frame)
{
    // NaN can serve as the mark for "no frame given" because checkedFrame() lets no NaN through
    // from a script.
    return frame.is_none() ? std::nan("") : checkedFrame("knob " + k.name(), frame);
}

// An index of a table as a Python int (not a bool): TypeError for anything
// else, ValueError outside 0 .. count - 1.
int tableIndex(const Knob& k, const py::handle& given, int count, const char* what, const char* takes)
{
    long long i = 0;
    bool beyond = false;
    if (!wholeNumber(given, i, beyond))
        throw py::type_error("knob " + k.name() + ": " + what + " takes " + takes + ", not " + reprOf(given));
    // The beyond flag is tested first: i is still 0 then and would look like a good index.
    // Negative indexes are refused, not counted from the end as in a Python list. With count 3 the
    // values 0, 1 and 2 pass.
    if (beyond || i < 0 || i >= count)
        throw py::value_error("knob " + k.name() + " has no " + what + " " + reprOf(given));
    return static_cast<int>(i);
}

int tableRow(const Knob& k, const KnobTable& t, const py::handle& row)
{
    return tableIndex(k, row, t.rowCount(), "row", "an int");
}

// A column: its name or its index.
int tableColumn(const Knob& k, const KnobTable& t, const py::handle& column)
{
    // Text is taken as a name even if it looks like a number: "0" searches for a column called 0,
    // while the int 0 is the first column.
    if (!py::isinstance<py::str>(column))
        return tableIndex(k, column, t.columnCount(), "column", "a name or an int");
    const std::string name = column.cast<std::string>();
    refuseNul(name, "knob " + k.name() + ", column name");
    const int c = t.columnIndex(name.c_str());
    if (c < 0)
        throw py::value_error("knob " + k.name() + " has no column " + name);
    return c;
}

py::object number(double v)
{
    // A whole frame reaches scripts as an int, so 12.0 gives 12 and 12.5 stays a float. Below 1e15
    // doubles hold whole numbers exactly and the cast to long long cannot overflow; NaN and
    // infinities stay floats.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
        return py::int_(static_cast<long long>(v));
    return py::float_(v);
}

py::object knobValue(const Knob& linked, int comp)
{
    // The kinds are tried from the most specific on: text, menu, checkbox, then numeric
    // components, and script text for what is left. A menu also has a number as its value, so it
    // must come before the numeric case. The component index counts only in the numeric case.
    const Knob& k = shown(linked);
    if (isText(k))
        return py::str(k.get_text());
    if (isMenu(k)) {
        // The chosen item's own text (a menu of scripts holds the script here).
        const std::vector<std::string> items = k.menu();
        const int i = static_cast<int>(k.get_value());
        // An item may carry more after a tab, and only the part before it is returned: "a\tb"
        // gives "a". Without a tab, find() returns npos and substr() keeps the whole item. An
        // index outside the menu falls back to the knob's own text.
        if (i >= 0 && i < static_cast<int>(items.size()))
            return py::str(items[size_t(i)].substr(0, items[size_t(i)].find('\t')));
        return py::str(k.get_text());
    }
    if (k.kind() == BOOL_KNOB)
        return py::bool_(k.get_value() != 0);
    if (k.num_components() > 0) {
        if (comp < 0 || comp >= k.num_components())
            throw py::index_error("knob " + k.name() + " has no component " + std::to_string(comp));
        return py::float_(k.get_value(comp));
    }
    return py::str(k.toScript());
}

// Text goes on as C strings: a NUL would cut it short without a word.
void setKnobValue(Knob& linked, const py::object& v, int comp)
{
    // Writes to the target of a link. Each refusal ends as a ValueError, with the knob's last
    // error added if it has one, so a script cannot miss a value that was not taken.
    Knob& k = shown(linked);
    bool ok;
    std::string what;
    // Text goes to set_text() whatever the knob's kind; the knob decides whether it can use it.
    if (py::isinstance<py::str>(v)) {
        what = v.cast<std::string>();
        refuseNul(what, "knob " + k.name());
        ok = k.set_text(what.c_str());
    } else {
        // A bool gets through this test as a kind of int, so True is set as 1.0.
        if (!py::isinstance<py::int_>(v) && !py::isinstance<py::float_>(v))
            throw py::value_error("knob " + k.name() + " takes a number or text, not " +
                                  py::str(v.get_type().attr("__name__")).cast<std::string>());
        const double d = v.cast<double>();
        what = std::to_string(d);
        // A menu takes the index of one of its items, as in its script text;
        // its operator would read any other number as a choice it lacks.
        const std::size_t items = k.menu().size();
        // The index is cut to a whole number first. With 3 items, 2.9 counts as item 2 and passes,
        // while 3 and -1 are refused. The condition is written as a negation so that NaN, for
        // which both comparisons are false, is refused as well.
        if (items > 0 && !(std::trunc(d) >= 0 && std::trunc(d) < static_cast<double>(items)))
            throw py::value_error("knob " + k.name() + " refused the value " + what + ": menu item out of range");
        // A knob without numeric components refuses a number here. Only the upper bound of the
        // index is tested, because setValue() passes -1 when the script gives no index.
        ok = k.num_components() > 0 && comp < k.num_components() && k.set_value(d, comp);
    }
    if (!ok)
        throw py::value_error("knob " + k.name() + " refused the value " + what +
                              (k.lastError().empty() ? std::string() : ": " + k.lastError()));
}

// Python-2 idioms the operators' scripts use.
const char* const kBootstrap = R"(
import builtins as _builtins
import sys as _sys

class KnobDict(dict):
    def iteritems(self):
        return iter(self.items())
    def iterkeys(self):
        return iter(self.keys())
    def itervalues(self):
        return iter(self.values())

def setPresetRigDefinition(node):
    # Rig presets come with an interactive session; a user's own Python may
    # put a function of its own here.
    print('%s: this host has no rig presets; the node is unchanged' % node.name())

def _setPresetRigDefinition(node):
    return setPresetRigDefinition(node)  # looked up when called, so a replacement counts

def _eval(text, globals=None, locals=None):
    # A menu value may hold statements: run those as exec would.
    if globals is None:
        frame = _sys._getframe(1)
        globals = frame.f_globals
        if locals is None:
            locals = frame.f_locals
    try:
        code = compile(text, '<menu>', 'eval')
    except SyntaxError:
        exec(compile(text, '<menu>', 'exec'), globals, locals)
        return None
    return _builtins.eval(code, globals, locals)
)";

// Holds nothing: pybind11 needs a C++ type to bind a class to, and this class has only static
// methods. No constructor is bound, so scripts cannot create an instance.
struct UndoTag {};

double uiFrame() { return hostServices().uiContext().frame(); }

// Renders one frame of one view and returns it as plain Python data. The frame defaults to the
// UI's frame and the view to view 1. Arguments are checked before the operator for that context is
// asked for, and a node whose operator is not an Iop raises a TypeError.
py::dict pixelsOf(Node& node, py::object frame, py::object view)
{
    // A frame of 1e12 wrapped round to file -727379968, NaN read file 0.
    const double f = frame.is_none() ? uiFrame() : checkedFrame("pixels(" + node.name() + ")", frame);
    prepareNodes({&node}, hostServices().uiContext()); // may create the view asked for
    int v = 1;
    if (!view.is_none()) {
        // Text is looked up as a view name and anything else is cast to a number; both then pass
        // the same range test. With a viewcount() of 3, only 1 and 2 are accepted.
        v = py::isinstance<py::str>(view) ? OutputContext::lookup_view(view.cast<std::string>().c_str())
                                          : view.cast<int>();
        // A number counts the views from 1; one past them rendered a view of no name.
        if (v < 1 || v >= OutputContext::viewcount())
            throw py::value_error("no view " + py::str(view).cast<std::string>());
    }
    Iop* iop = dynamic_cast<Iop*>(node.op(OutputContext(f, v)));
    if (!iop)
        throw py::type_error(node.name() + " makes no picture");
    ImageView image;
    {
        // The block ends the release before the dictionary is built, since Python objects may be
        // touched only while the lock is held. Code added inside the block must not use them.
        py::gil_scoped_release release; // renders spread over threads
        runWithGraphStack({&node}, [&] {
            validateOrThrow(*iop);
            image = renderView(*iop, iop->channels());
        });
    }
    py::dict d;
    d["width"] = image.width;
    d["height"] = image.height;
    d["channels"] = image.channels;
    d["values"] = image.pixels;
    return d;
}

} // namespace

// Defines the module that scripts import. The bound functions keep no state of their own: they
// reach the graph and the console through session() and nodes and knobs through serial numbers.
// C++ exceptions thrown in them become Python exceptions, so a standard runtime_error arrives as a
// RuntimeError.
PYBIND11_EMBEDDED_MODULE(ambrel, m)
{
    m.doc() = "The ambrel host: nodes, knobs, buttons, analyses and undo.";
    // Only RenderInterrupted is handled here. Another exception leaves the lambda again, and
    // pybind11 then offers it to its remaining translators.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const RenderInterrupted& e) {
            // The same Ctrl-C is pending in Python too (interruptPython); taken here, it is
            // raised once, not again at the first line of the script's handler.
            if (PyErr_CheckSignals() != 0)
                PyErr_Clear();
            PyErr_SetString(PyExc_KeyboardInterrupt, e.what());
        }
    });

    py::class_<KnobRef>(m, "Knob")
        .def("name", [](const KnobRef& r) { return r.get().name(); })
        .def("label", [](const KnobRef& r) { return r.get().label(); })
        .def("Class", [](const KnobRef& r) { return std::string(r.get().Class()); })
        .def("node", [](const KnobRef& r) { return wrap(r.get().node()); })
        .def(
            "value", [](const KnobRef& r, int comp) { return knobValue(r.get(), comp); }, py::arg("index") = 0)
        .def(
            "getValue",
            [](const KnobRef& r, int comp) {
                // Where value() gives a menu's text or a bool, this gives the bare number as long
                // as the knob has components. Other knobs go the way of value(). It reads the knob
                // itself and does not pass it through shown() first.
                const Knob& k = r.get();
                return k.num_components() > 0 ? py::object(py::float_(k.get_value(comp))) : knobValue(k, comp);
            },
            py::arg("index") = 0)
        .def(
            "setValue",
            [](const KnobRef& r, py::object v, int comp) {
                setKnobValue(r.get(), v, comp);
                return true;
            },
            py::arg("value"), py::arg("index") = -1)
        .def("execute", [](const KnobRef& r) { pressFromScript(r.get()); })
        .def("getKeyFrames",
             [](const KnobRef& r) {
                 std::set<int> keys;
                 // Called only for its check: a knob without a key-frame list raises a TypeError
                 // here instead of returning an empty list.
                 keyFramesOf(r.get());
                 r.get().get_key_list(keys);
                 return std::vector<int>(keys.begin(), keys.end());
             })
        .def(
            "addKey",
            [](const KnobRef& r, py::object frame) { keyFrameAction(r.get(), frame, MetaKeyFrameDelegate::ADD_KEY); },
            py::arg("frame") = py::none())
        .def(
            "removeKey",
            [](const KnobRef& r, py::object frame) {
                keyFrameAction(r.get(), frame, MetaKeyFrameDelegate::DELETE_KEY);
            },
            py::arg("frame") = py::none())
        .def("toScript", [](const KnobRef& r) { return r.get().toScript(); })
        .def("fromScript",
             [](const KnobRef& r, const std::string& text) {
                 Knob& k = r.get();
                 refuseNul(text, "knob " + k.name());
                 if (!k.from_script(text.c_str()))
                     throw py::value_error("knob " + k.name() + " refused \"" + text + "\"" +
                                           (k.lastError().empty() ? std::string() : ": " + k.lastError()));
                 return true;
             })
        .def("rowCount", [](const KnobRef& r) { return tableOf(r.get()).rowCount(); })
        .def(
            "cellValue",
            [](const KnobRef& r, py::object rowArg, py::object column, py::object frame) -> py::object {
                Knob& k = r.get();
                KnobTable& t = tableOf(k);
                // Row and column are checked against the table before a cell is read. A text
                // column returns early, so its frame argument is neither used nor checked.
                const int row = tableRow(k, t, rowArg);
                const int c = tableColumn(k, t, column);
                const int kind = t.columnKind(c);
                if (kind == KnobTable::TEXT_COLUMN)
                    return py::str(t.getText(row, c));
                const double at = cellFrame(k, frame);
                // The NaN that stands for a missing frame does not reach getValueAt(); without a
                // frame the current value is read instead.
                const double v = frame.is_none() ? t.getValue(row, c) : t.getValueAt(row, c, at);
                if (kind == KnobTable::CHECKBOX_COLUMN || kind == KnobTable::ANIMATED_CHECKBOX_COLUMN)
                    return py::bool_(v != 0);
                return py::float_(v);
            },
            py::arg("row"), py::arg("column"), py::arg("frame") = py::none())
        .def(
            "setCellValue",
            [](const KnobRef& r, py::object rowArg, py::object column, py::object value, py::object frame) {
                Knob& k = r.get();
                KnobTable& t = tableOf(k);
                const int row = tableRow(k, t, rowArg);
                const int c = tableColumn(k, t, column);
                // Cells are edited as text, so the value is converted first. The bool test has to
                // precede the int test: True should become "true", whereas its repr is "True". For
                // a float, repr gives the shortest text that reads back as the same double, such
                // as 0.1.
                std::string text;
                if (py::isinstance<py::bool_>(value))
                    text = value.cast<bool>() ? "true" : "false";
                else if (py::isinstance<py::str>(value))
                    text = value.cast<std::string>();
                else if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value))
                    text = py::repr(value).cast<std::string>();
                else
                    throw py::value_error("knob " + k.name() + ", column " + t.columnName(c) +
                                          ": takes a number, a bool or text");
                refuseNul(text, "knob " + k.name());
                std::string why;
                // Here the NaN for a missing frame is passed on, so editCell() receives it as its
                // frame argument.
                const double at = cellFrame(k, frame);
                if (!t.editCell(row, c, text, at, &why))
                    throw py::value_error("knob " + k.name() + ": " + why);
                return true;
            },
            py::arg("row"), py::arg("column"), py::arg("value"), py::arg("frame") = py::none())
        .def("selectedRows", [](const KnobRef& r) { return tableOf(r.get()).selectedRows(); })
        .def("selectRows",
             [](const KnobRef& r, const py::object& given) {
                 Knob& k = r.get();
                 KnobTable& t = tableOf(k);
                 if (!py::isinstance<py::iterable>(given))
                     throw py::type_error("knob " + k.name() + ": selectRows takes a list of rows, not " +
                                          reprOf(given));
                 // The whole list is checked before the selection is touched, so one bad row
                 // raises an error and leaves the old selection in place.
                 std::vector<int> rows;
                 for (const py::handle row : given)
                     rows.push_back(tableRow(k, t, row));
                 t.editSelection(rows);
             })
        .def("__eq__", [](const KnobRef& a, const KnobRef& b) { return a.serial == b.serial && a.index == b.index; })
        .def("__hash__",
             [](const KnobRef& r) { return std::hash<std::uint64_t>()(r.serial * 1024 + std::uint64_t(r.index)); })
        .def("__repr__", [](const KnobRef& r) {
            const Knob& k = r.get();
            return "<" + std::string(k.Class()) + " " + k.node()->name() + "." + k.name() + ">";
        });
    // The base class has to be registered before the two derived ones, and naming it here is what
    // gives them its methods.
    py::class_<TabKnobRef, KnobRef>(m, "Tab_Knob");
    py::class_<PyScriptKnobRef, KnobRef>(m, "PyScript_Knob");

    py::class_<NodeRef>(m, "Node")
        .def("name", [](const NodeRef& r) { return r.get().name(); })
        .def("Class", [](const NodeRef& r) { return r.get().Class(); })
        .def("__getitem__",
             [](const NodeRef& r, const std::string& name) {
                 // Square brackets raise a KeyError for an unknown name, as a dictionary does;
                 // knob() with the same name returns None.
                 Knob* k = r.get().knob(name.c_str());
                 if (!k)
                     throw py::key_error(name);
                 return wrap(k);
             })
        .def("knob", [](const NodeRef& r, const std::string& name) { return wrap(r.get().knob(name.c_str())); })
        .def("knob",
             [](const NodeRef& r, int i) {
                 Node& n = r.get();
                 if (i < 0 || i >= n.numKnobs())
                     throw py::index_error("knob index " + std::to_string(i));
                 return wrap(n.knob(i));
             })
        .def("numKnobs", [](const NodeRef& r) { return r.get().numKnobs(); })
        .def("knobs",
             [](const NodeRef& r) {
                 // KnobDict is Python code that is run at the end of the module's set-up, so it is
                 // fetched at the time of the call.
                 py::object d = py::module_::import("ambrel").attr("KnobDict")();
                 // Obsolete names are for loading old scripts only.
                 for (Knob* k : r.get().knobs())
                     if (k && !k->name().empty() && k->kind() != OBSOLETE_KNOB)
                         d[py::str(k->name())] = wrap(k);
                 return d;
             })
        .def("showControlPanel", [](const NodeRef& r) { openPanel(r.get()); })
        .def("hideControlPanel", [](const NodeRef& r) { r.get().hidePanel(); })
        .def("firstFrame", [](const NodeRef&) { return session().graph ? session().graph->firstFrame() : 1; })
        .def("lastFrame", [](const NodeRef&) { return session().graph ? session().graph->lastFrame() : 1; })
        .def("input", [](const NodeRef& r, int i) { return wrap(r.get().input(i)); })
        .def("inputs", [](const NodeRef& r) { return r.get().inputCount(); })
        .def(
            "setInput",
            [](const NodeRef& r, int i, py::object other) {
                Node& n = r.get();
                // None disconnects the input. A reference to a deleted node raises here, before
                // anything is changed.
                Node* in = other.is_none() ? nullptr : &other.cast<NodeRef>().get();
                Op* op = n.firstOp();
                // The upper bound comes from the node's first operator. If there is none, only
                // negative numbers are refused here and setInput() decides about the rest.
                if (i < 0 || (op && i >= op->maximum_inputs()))
                    throw py::index_error(n.name() + " has no input " + std::to_string(i));
                // A refused connection is reported as a loop, while a refused disconnection just
                // returns False. The node is told about changed inputs only after a success.
                const bool ok = n.setInput(i, in);
                if (!ok && in)
                    throw py::value_error(n.name() + ": input " + std::to_string(i) + " ('" + in->name() +
                                          "') would make a loop");
                if (ok)
                    n.inputsChanged();
                return ok;
            },
            py::arg("index"), py::arg("node"))
        .def("__eq__", [](const NodeRef& a, const NodeRef& b) { return a.serial == b.serial; })
        .def("__hash__", [](const NodeRef& r) { return std::hash<std::uint64_t>()(r.serial); })
        .def("__repr__", [](const NodeRef& r) { return "<Node " + r.get().name() + " (" + r.get().Class() + ")>"; });

    py::class_<UndoTag>(m, "Undo")
        .def_static(
            "begin", [](const std::string& name) { Undo::begin(name); }, py::arg("name") = "")
        .def_static("end", [] { Undo::end(); })
        .def_static("undo", [] { return Undo::undo(); })
        .def_static("redo", [] { return Undo::redo(); })
        .def_static("steps", [] { return Undo::steps(); });

    m.def("thisNode", [] {
        // Searched from the innermost button outwards. If a script has deleted its own node, the
        // node of the button that pressed it is returned; if none is left alive, the call fails.
        for (auto it = session().running.rbegin(); it != session().running.rend(); ++it)
            if (Node* n = Node::live(*it))
                return wrap(n);
        throw std::runtime_error("thisNode(): no button script is running");
    });
    m.def("frame", [] { return number(uiFrame()); });
    m.def("setFrame", [](double f) {
        if (!std::isfinite(f) || std::fabs(f) > double(kMostFrame))
            throw py::value_error("setFrame(): the frame must be a number from -" + std::to_string(kMostFrame) +
                                  " to " + std::to_string(kMostFrame));
        // Builds a fresh context, so the view goes back to 1. The frame argument of addKey() and
        // removeKey() keeps the view instead.
        HostServices::setUIContext(OutputContext(f, 1));
    });
    m.def("ask", [](const std::string& text) {
        // With no console there is nobody to ask, and the answer is False.
        if (!session().console)
            return false;
        std::string who = "ambrel";
        // The question is put in the name of the innermost running button's node, or of the host
        // if no button runs or that node is gone.
        if (!session().running.empty())
            if (Node* n = Node::live(session().running.back()))
                who = n->name();
        return session().console->ask(who, text);
    });
    m.def("execute", [](const NodeRef& r, long long first, long long last) {
        // The same frames as `render` and `-F`.
        if (const std::string why = frameRangeProblem(first, last); !why.empty())
            throw py::value_error(r.get().name() + ": " + why);
        // The arguments come in as long long so that a number too large for int meets the range
        // message and not a failed conversion. The casts to int rely on that check having passed.
        executeNode(r.get(), int(first), int(last), session().console ? session().console->progress() : nullptr);
    });
    m.def(
        "createNode",
        [](const std::string& cls, const std::string& name) {
            // One search over both strings joined together covers a NUL in either of them.
            refuseNul(cls + name, "createNode()");
            return wrap(sessionGraph().createNode(cls, name));
        },
        py::arg("className"), py::arg("name") = "");
    // An unknown name gives None, because a null node is wrapped as None.
    m.def("toNode", [](const std::string& name) { return wrap(sessionGraph().find(name)); });
    m.def("allNodes", [] {
        py::list out;
        for (const auto& n : sessionGraph().nodes())
            out.append(wrap(n.get()));
        return out;
    });
    m.def("setFrameRange", [](long long first, long long last) {
        if (const std::string why = frameRangeProblem(first, last); !why.empty())
            throw py::value_error(why);
        sessionGraph().setFrameRange(first, last);
    });
    m.def(
        "render",
        [](const NodeRef& r, long long first, py::object last) {
            RenderRequest req;
            req.nodes = {r.get().name()};
            req.hasFrames = true;
            // Without a last frame only the first one is rendered: first 5 gives the range 5 to 5.
            long long end = first;
            if (!last.is_none()) {
                if (!py::isinstance<py::int_>(last))
                    throw py::value_error("render(): the last frame must be a whole number, not " +
                                          py::str(last.get_type().attr("__name__")).cast<std::string>());
                // Compared as Python numbers: beyond 64 bits the cast would fail.
                if (last > py::int_(kMostFrame) || last < py::int_(-kMostFrame))
                    throw py::value_error("frame " + py::str(last).cast<std::string>() +
                                          " is outside the frames from -" + std::to_string(kMostFrame) + " to " +
                                          std::to_string(kMostFrame));
                end = last.cast<long long>();
            }
            if (const std::string why = frameRangeProblem(first, end); !why.empty())
                throw py::value_error(why);
            req.first = int(first);
            req.last = int(end);
            // Checked before the render starts, so a node of another kind gets a message that says
            // how to go on.
            if (!dynamic_cast<const WriteOp*>(r.get().firstOp()))
                throw py::value_error(r.get().name() + ": not a Write node; connect it to a Write node "
                                                       "(ambrel.createNode('Write')) and render that");
            // Operators that report back to Python may take the lock on other threads.
            py::gil_scoped_release release;
            // The lock stays released until this function returns. With no console there is no
            // progress object, and a null pointer is passed.
            render(sessionGraph(), req, session().console ? session().console->progress() : nullptr);
        },
        py::arg("node"), py::arg("first"), py::arg("last") = py::none());
    m.def(
        "pixels", [](const NodeRef& r, py::object frame, py::object view) { return pixelsOf(r.get(), frame, view); },
        "The picture of a node: width, height, channels, values (bottom row first).", py::arg("node"),
        py::arg("frame") = py::none(), py::arg("view") = py::none());
    m.def(
        "save",
        [](py::object path) {
            Graph& g = sessionGraph();
            // Without an argument the script goes to the graph's own path. A graph that has none,
            // or an empty argument, is refused before anything is written.
            const std::string to = path.is_none() ? g.path() : path.cast<std::string>();
            if (to.empty())
                throw py::value_error("save(): give a file name");
            saveScript(to, g.toScript());
        },
        py::arg("path") = py::none());

    // Run in the module's own dictionary, so its classes and functions become attributes of the
    // module. knobs() and freshGlobals() fetch them from there by name.
    py::exec(kBootstrap, m.attr("__dict__"));
}

namespace {

// Becomes true as the last step of ensureInterpreter(); until then interruptPython() does nothing.
// Being atomic, it can be read from another thread.
std::atomic<bool> interpreterRunning{false};

void ensureInterpreter()
{
    // The host keeps its own Ctrl-C handling: an interrupt stops renders and
    // analyses, which raise KeyboardInterrupt in the script, and it passes the
    // interrupt on to Python, which raises it in plain Python code too. For
    // that, Python's own table must name its default handler for SIGINT; the
    // host's handler stays the one the system calls.
    static std::optional<py::scoped_interpreter> interpreter;
    // Later calls return here, so the script runners can call this each time. If the start fails,
    // the optional is still empty and the next call tries again.
    if (interpreter)
        return;
    // The interpreter is set up isolated, which left it ASCII under any locale: printing or
    // writing "café" raised UnicodeEncodeError. UTF-8 mode, as python3 -X utf8, leaves the
    // process's own locale alone.
    PyPreConfig pre;
    // Python fixes its text encoding in this early phase, so the setting has to be made before the
    // interpreter itself is created.
    PyPreConfig_InitIsolatedConfig(&pre);
    pre.utf8_mode = 1;
    if (PyStatus status = Py_PreInitialize(&pre); PyStatus_Exception(status))
        throw std::runtime_error(std::string("Python cannot start: ") + (status.err_msg ? status.err_msg : "?"));
    // The argument false tells Python not to install its own signal handlers.
    interpreter.emplace(false);
    struct sigaction host = {};
    // Passing a null action only reads the present one. The signal.signal() call below replaces
    // the process's SIGINT action, so it is saved here and put back afterwards.
    sigaction(SIGINT, nullptr, &host);
    py::exec("import signal as _signal\n_signal.signal(_signal.SIGINT, _signal.default_int_handler)\ndel _signal\n");
    sigaction(SIGINT, &host, nullptr);
    // Set last, so that an interrupt is not passed to an interpreter that is still being set up.
    interpreterRunning = true;
}

// Each run gets a new dictionary, so names defined by one script do not show up in the next. The
// ambrel module inside is the same object for all of them, and what a script changes on it stays.
py::dict freshGlobals()
{
    py::dict g;
    g["__builtins__"] = py::module_::import("builtins");
    g["__name__"] = "__main__";
    py::module_ ambrel = py::module_::import("ambrel");
    g["ambrel"] = ambrel;
    // Globals are searched before builtins, so a plain eval() in a script finds the module's
    // version, which also accepts statements. The real one stays reachable through the builtins
    // module.
    g["eval"] = ambrel.attr("_eval");
    g["setPresetRigDefinition"] = ambrel.attr("_setPresetRigDefinition");
    return g;
}

std::string tracebackText(py::error_already_set& e)
{
    // Formatting runs Python code and can fail itself. The caller is already handling an error, so
    // a second one is swallowed and the shorter message of the first is returned.
    try {
        py::object lines = py::module_::import("traceback").attr("format_exception")(e.type(), e.value(), e.trace());
        std::string out;
        for (py::handle l : lines)
            out += l.cast<std::string>();
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    } catch (...) {
        return e.what();
    }
}

// "TypeError: first line of the message".
std::string summary(py::error_already_set& e)
{
    std::string what = e.what();
    return what.substr(0, what.find('\n'));
}

// Counts a running script for as long as the object lives. The destructor also runs when an
// exception passes through, so the count cannot stay too high after a failed script.
struct Depth {
    Depth() { ++session().depth; }
    ~Depth() { --session().depth; }
};

// The nodes, links and knob values of a graph, to put back after a failure.
// A button pressed from a script runs inside its caller's undo group, so
// taking back only its own changes goes by the noted knob texts; those also
// cover knobs that undo leaves out.
class GraphState {
public:
    // Steps first takes the undo history back to the mark and then compares knobs and inputs.
    // KnobsOnly leaves the history alone, as needed when the caller's undo group is still open.
    enum class Undoing { Steps, KnobsOnly };
    GraphState(Graph& g, Undoing undoing) : graph_(g), undoing_(undoing), mark_(Undo::mark()), count_(g.nodes().size())
    {
        // Notes are taken in node order, so entry i of both lists belongs to node i. Button knobs,
        // obsolete knobs and knobs without a name are left out and are therefore not put back.
        for (const auto& n : g.nodes()) {
            std::vector<Node*> in;
            for (int i = 0, c = n->inputCount(); i < c; ++i)
                in.push_back(n->input(i));
            inputs_.push_back(std::move(in));
            std::vector<std::pair<std::string, std::string>> texts; // name, script text
            for (Knob* k : n->knobs())
                if (k && !k->name().empty() && k->kind() != OBSOLETE_KNOB && !isButton(*k))
                    texts.emplace_back(k->name(), k->toScript(false));
            knobs_.push_back(std::move(texts));
        }
    }
    void restore()
    {
        if (undoing_ == Undoing::Steps)
            Undo::rollback(mark_);
        // Drops the nodes added since the snapshot. With 5 nodes noted and 2 more created, the
        // list is cut back to 5 and nodes 0 to 4 are compared with their notes. This matches nodes
        // by position, so it relies on new nodes being added at the end.
        graph_.truncate(count_);
        for (size_t i = 0; i < count_ && i < graph_.nodes().size(); ++i) {
            Node& n = *graph_.nodes()[i];
            // Only knobs whose text differs are written, which spares the untouched ones a
            // needless from_script().
            for (const auto& [name, text] : knobs_[i])
                if (Knob* k = n.knob(name.c_str()); k && k->toScript(false) != text)
                    k->from_script(text.c_str());
            bool moved = false;
            // Runs to the larger of both counts so that inputs gained since are cleared too: with
            // 1 noted and 3 now, inputs 1 and 2 go back to null.
            for (int k = 0, c = std::max<int>(n.inputCount(), int(inputs_[i].size())); k < c; ++k) {
                Node* was = k < int(inputs_[i].size()) ? inputs_[i][size_t(k)] : nullptr;
                if (n.input(k) != was) {
                    n.setInput(k, was);
                    moved = true;
                }
            }
            // Told once after all inputs of the node are back, not after each one.
            if (moved)
                n.inputsChanged();
        }
    }

private:
    // Borrowed: the graph must outlive the snapshot.
    Graph& graph_;
    Undoing undoing_;
    Undo::Mark mark_;
    size_t count_;
    // Plain pointers without ownership; restore() uses them both for comparing and for
    // reconnecting.
    std::vector<std::vector<Node*>> inputs_;
    std::vector<std::vector<std::pair<std::string, std::string>>> knobs_;
};

// Presses a button on behalf of a running script, following a link to its target. Success returns
// quietly; a failure of either form, an exception or a false result, first puts the graph back and
// then reaches the script as an exception.
void pressFromScript(Knob& linked)
{
    Knob& k = shown(linked);
    if (!isButton(k))
        throw py::type_error("knob " + k.name() + " is not a button");
    if (Node* n = k.node())
        openPanel(*n); // as a user pressing it would
    // A failed button leaves nothing behind, also when the calling script
    // catches the exception and goes on.
    std::optional<GraphState> before;
    if (session().graph)
        before.emplace(*session().graph, GraphState::Undoing::KnobsOnly);
    bool ok = false;
    try {
        ok = k.execute(); // a Python button's exception comes up through here by itself
    } catch (...) {
        if (before)
            before->restore();
        // Rethrows the same exception object, so a Python error from the button keeps its type and
        // traceback for the calling script.
        throw;
    }
    if (ok)
        return;
    if (before)
        before->restore();
    // A button that only returned false has no exception to pass on, so one is made from its last
    // error.
    throw std::runtime_error(k.node()->name() + "." + k.name() + ": the button failed" +
                             (k.lastError().empty() ? std::string() : ": " + k.lastError()));
}

} // namespace

// PyErr_SetInterruptEx() needs no interpreter lock and may be called from a signal handler. It
// only marks the signal as pending; KeyboardInterrupt is raised when Python's main thread next
// checks its signals.
void interruptPython()
{
    if (interpreterRunning)
        PyErr_SetInterruptEx(SIGINT);
}

// Makes a graph and a console current for the scripts that follow, and remembers the previous
// pair. Sessions can thus be nested, provided they end in the reverse order of their start. Both
// objects must outlive the session.
ScriptSession::ScriptSession(Graph& graph, ConsoleServices& console)
    : previousGraph_(session().graph), previousConsole_(session().console)
{
    session().graph = &graph;
    session().console = &console;
}

ScriptSession::~ScriptSession()
{
    session().graph = previousGraph_;
    session().console = previousConsole_;
}

// Runs the Python text of a button in globals of its own. A failure in the outermost script is
// printed with its traceback and returned as false; in a nested one the exception goes on to the
// script that pressed the button.
bool runButtonScript(Knob& knob, const std::string& script, ConsoleServices& console)
{
    ensureInterpreter();
    Node* node = knob.node();
    if (!node)
        return false;
    const std::string where = node->name() + "." + knob.name();
    // Has to be read before the Depth object below adds this script to the count; afterwards even
    // the outermost one would look nested.
    const bool nested = session().depth > 0;
    Depth depth;
    session().running.push_back(node->serial());
    // Takes the node off the running list on every way out, including the rethrow below, so
    // thisNode() in the calling script finds its own node again.
    struct Pop {
        ~Pop() { session().running.pop_back(); }
    } pop;
    try {
        py::dict globals = freshGlobals();
        // The name in angle brackets becomes the file name in tracebacks, so an error message says
        // which node and knob it came from.
        py::object code = py::module_::import("builtins").attr("compile")(script, "<" + where + ">", "exec");
        py::module_::import("builtins").attr("exec")(code, globals);
        return true;
    } catch (py::error_already_set& e) {
        if (nested)
            throw; // the script that pressed this button sees the exception
        console.print("ambrel: " + where + ": the Python script failed:\n" + tracebackText(e));
        return false;
    }
}

// Runs a Python file as the main script and returns true if it ran to its end or left with status
// 0. On failure the error text is set if the caller asked for it; exitStatus is written only when
// the script chose to exit, so the caller has to preset it.
bool runPythonFile(const std::string& path, const std::vector<std::string>& args, std::string* error, int* exitStatus)
{
    const auto refuse = [&](const std::string& why) {
        if (error)
            *error = path + ": " + why;
        return false;
    };
    // A folder ran as an empty script and succeeded; /dev/zero was read until the
    // memory ran out. A pipe is read, as Python reads one.
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return refuse("is a folder, not a Python file");
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            return refuse("is a device, not a Python file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return refuse("cannot read the file");
    constexpr std::streamsize kMostPythonBytes = std::streamsize(1) << 30;
    std::string source;
    char chunk[1 << 16];
    // The last read usually comes up short and fails, yet gcount() still tells how much it got. A
    // file of 70000 bytes gives 65536, then 4464, and the next read gets nothing and ends the
    // loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        source.append(chunk, static_cast<std::size_t>(in.gcount()));
        // Tested after each chunk, so an endless pipe is stopped at most one chunk beyond the
        // limit.
        if (static_cast<std::streamsize>(source.size()) > kMostPythonBytes)
            return refuse("is more than the " + std::to_string(kMostPythonBytes) + " bytes a Python file may have");
    }
    ensureInterpreter();
    Depth depth;
    try {
        py::list argv;
        argv.append(path);
        for (const std::string& a : args)
            argv.append(a);
        // As with python3, the path is entry 0 and the arguments follow. The list stays in sys
        // after the script has ended.
        py::module_::import("sys").attr("argv") = argv;
        py::dict globals = freshGlobals();
        globals["__file__"] = path;
        // Handed over as bytes so that Python does the decoding and heeds an encoding line at the
        // top of the file.
        py::object code = py::module_::import("builtins").attr("compile")(py::bytes(source), path, "exec");
        py::module_::import("builtins").attr("exec")(code, globals);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_SystemExit)) {
            // sys.exit() raises SystemExit, which is sorted by its code. None and 0 mean success.
            py::object code = e.value().attr("code");
            if (code.is_none() || (py::isinstance<py::int_>(code) && code.cast<int>() == 0))
                return true;
            // A chosen way out, not a fault: no traceback.
            const bool number = py::isinstance<py::int_>(code);
            // Only the low 8 bits of a number are kept, as for a process's exit status: 3 stays 3
            // and -1 becomes 255. Anything else, such as sys.exit("no input"), gives status 1.
            if (exitStatus)
                *exitStatus = number ? (code.cast<int>() & 0xff) : 1;
            // An empty error text means that the script chose a number and has no message to show.
            if (error)
                *error = number ? std::string() : std::string(py::str(code));
            return false;
        }
        const std::string trace = tracebackText(e);
        // The full traceback goes to the console, while the caller gets only the path and the
        // first line of the message.
        if (session().console)
            session().console->print(trace);
        if (error)
            *error = path + ": " + summary(e);
        return false;
    }
}

// Presses a button from outside a script, as one undo step named after its label. Unlike
// pressFromScript(), it lets no standard exception out: a failure comes back as false with a
// message, after the graph has been restored.
bool pressButton(Graph& graph, Knob& knob, std::string* error)
{
    const std::string where = (knob.node() ? knob.node()->name() : std::string("?")) + "." + knob.name();
    if (!isButton(shown(knob))) { // a link to a button presses it
        if (error)
            *error = where + " is not a button";
        return false;
    }
    // Taken before the undo group is opened, so the mark lies in front of it and the rollback
    // covers everything the button did.
    GraphState before(graph, GraphState::Undoing::Steps);
    Undo::begin(knob.label().empty() ? knob.name() : knob.label());
    bool ok = false;
    std::string why;
    try {
        ok = knob.execute();
        if (!ok)
            why = knob.lastError();
    } catch (const std::exception& e) {
        why = e.what();
    }
    // Only a success closes the group with Undo::end(). A failure goes back to the mark through
    // restore() instead, and the message is put together after that.
    if (ok) {
        Undo::end();
        return true;
    }
    before.restore();
    if (error)
        *error = where + ": the button failed" + (why.empty() ? std::string() : ": " + why) + "; nothing was changed";
    return false;
}

} // namespace Ambrel
