#pragma once

// Zero-copy, read-only numpy views of a simulator's members, and their
// caster: what the module's properties return.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <new>
#include <utility>
#include <vector>

#include "python/instance.hpp"
#include "simulator/simulator.hpp"

namespace marlume_python {

// A zero-copy, read-only numpy view of a simulator member. Its base is the
// Python instance, which keeps the simulator alive as long as the view. A
// view of storage that the simulator may outgrow (the particles') carries
// that storage's view count, and the array counts itself in and out of it.
template <typename Matrix>
struct MemberView {
    const typename Matrix::Scalar* data;
    Eigen::Index rows;
    Eigen::Index cols;
    bool is_vector;
    PositionBuffer::ViewCount views = nullptr;
    SIMULATOR* owner = nullptr;
};

void count_view(PyObject* array, PositionBuffer::ViewCount views, SIMULATOR* owner);

template <typename Matrix>
MemberView<Matrix> view_of(const Matrix& member) {
    return {member.data(), member.rows(), member.cols(), Matrix::ColsAtCompileTime == 1};
}

}  // namespace marlume_python

namespace pybind11::detail {

template <typename Matrix>
struct type_caster<marlume_python::MemberView<Matrix>> {
    using Scalar = typename Matrix::Scalar;
    // The same annotation as a returned Eigen matrix of this type.
    static constexpr auto name = make_caster<Matrix>::name;

    static handle cast(const marlume_python::MemberView<Matrix>& view, return_value_policy,
                       handle parent) {
        // An empty member has no storage (Eigen gives it a null pointer), and
        // numpy would then allocate its own; point at a dummy element instead
        // so that the array still takes the instance as its base.
        static const Scalar no_elements{};
        const Scalar* data = view.data != nullptr ? view.data : &no_elements;
        const auto item = static_cast<pybind11::ssize_t>(sizeof(Scalar));
        std::vector<pybind11::ssize_t> shape, strides;
        if (view.is_vector) {
            shape = {view.rows};
            strides = {item};
        } else {
            shape = {view.rows, view.cols};
            strides = {item, item * view.rows};
        }
        pybind11::array_t<Scalar> array(shape, strides, data, parent);
        pybind11::detail::array_proxy(array.ptr())->flags &= ~pybind11::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        if (view.views)
            marlume_python::count_view(array.ptr(), view.views, view.owner);
        return array.release();
    }
};

}  // namespace pybind11::detail

namespace marlume_python {

// ---- arrays over the particle storage, counted while they exist -----------
//
// Each array gets a watch: a callable object, given to a weak reference of
// the array, that counts the array out when it is gone and then frees the
// storage that the simulator has outgrown and no array shows any more. The
// simulator is alive then, as the array holds it as its base until its weak
// references have been called. The watch owns its weak reference, which
// holds the watch in turn, so both live exactly as long as the array.
struct ViewWatch {
    PyObject_HEAD
    PositionBuffer::View view;
    SIMULATOR* owner;
    PyObject* ref;
};

inline PyTypeObject* view_watch_type = nullptr;

// Unless a call holds the simulator: that call frees them when it changes
// storage next, as does the next array that goes.
inline void release_unviewed(SIMULATOR& s) {
    const InUse releasing(s, std::nothrow);
    if (releasing.free())
        s.contamination_position.release_unviewed();
}

// Whether `ref` is the watch's own weak reference and its array is gone: a
// watch reached from Python (as the reference's callback) counts nothing out.
inline bool array_gone(const ViewWatch& watch, PyObject* ref) {
    if (ref != watch.ref || watch.owner == nullptr)
        return false;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* array = nullptr;
    if (PyWeakref_GetRef(ref, &array) != 0) {
        Py_XDECREF(array);
        return false;
    }
    return true;
#else
    return PyWeakref_GetObject(ref) == Py_None;
#endif
}

inline PyObject* view_gone(PyObject* self, PyObject* args, PyObject*) {
    auto* watch = reinterpret_cast<ViewWatch*>(self);
    if (PyTuple_GET_SIZE(args) != 1 || !array_gone(*watch, PyTuple_GET_ITEM(args, 0)))
        Py_RETURN_NONE;
    watch->view.drop();
    release_unviewed(*watch->owner);
    Py_CLEAR(watch->ref);  // and with it this watch, once the call returns
    Py_RETURN_NONE;
}

inline void free_view_watch(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<ViewWatch*>(self)->view.~View();  // counts the array out if it was not
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyType_Slot view_watch_slots[] = {{Py_tp_call, reinterpret_cast<void*>(&view_gone)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(&free_view_watch)},
                                  {0, nullptr}};
#if defined(Py_TPFLAGS_DISALLOW_INSTANTIATION)
constexpr unsigned long view_watch_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned long view_watch_flags = Py_TPFLAGS_DEFAULT;
#endif
inline PyType_Spec view_watch_spec = {"marlume.view_watch", static_cast<int>(sizeof(ViewWatch)), 0,
                               view_watch_flags, view_watch_slots};

inline void count_view(PyObject* array, PositionBuffer::ViewCount views, SIMULATOR* owner) {
    PyObject* self = view_watch_type->tp_alloc(view_watch_type, 0);
    if (self == nullptr)
        throw py::error_already_set();
    auto* watch = reinterpret_cast<ViewWatch*>(self);
    new (&watch->view) PositionBuffer::View(std::move(views));
    PyObject* ref = PyWeakref_NewRef(array, self);
    if (ref == nullptr) {
        Py_DECREF(self);
        throw py::error_already_set();
    }
    watch->owner = owner;
    watch->ref = ref;
    Py_DECREF(self);  // held by the weak reference from now on
}

// Made once, when the module is imported.
inline void register_view_watch() {
    view_watch_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&view_watch_spec));
    if (view_watch_type == nullptr)
        throw py::error_already_set();
}

}  // namespace marlume_python
