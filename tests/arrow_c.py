"""The Arrow C Data Interface structures through ctypes: hand-built producers (including hostile
ones) whose callbacks log every call, and readers of the structures an exporter hands out."""

import ctypes

PyCapsule_New = ctypes.pythonapi.PyCapsule_New
PyCapsule_New.restype = ctypes.py_object
PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
PyCapsule_GetPointer = ctypes.pythonapi.PyCapsule_GetPointer
PyCapsule_GetPointer.restype = ctypes.c_void_p
PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class ArrowSchema(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))), ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p),
]


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)), ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)), ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p),
]


class ArrowArrayStream(ctypes.Structure):
    _fields_ = [("get_schema", ctypes.c_void_p), ("get_next", ctypes.c_void_p), ("get_last_error", ctypes.c_void_p),
                ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]


SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ARRAY_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
STREAM_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))
GET_SCHEMA = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowSchema))
GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.POINTER(ArrowArray))
GET_LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.POINTER(ArrowArrayStream))


def address(function):
    return ctypes.cast(function, ctypes.c_void_p).value


class Producer:
    """Owns every ctypes object of a hand-built producer and logs its callbacks in `log`: each
    structure carries an id in private_data, and its release appends ("release", id)."""

    def __init__(self):
        self.log = []
        self.keep = []
        self.names = {}

        def release_schema(pointer):
            self.log.append(("release", self.names[pointer.contents.private_data]))
            pointer.contents.release = None

        def release_array(pointer):
            self.log.append(("release", self.names[pointer.contents.private_data]))
            pointer.contents.release = None

        self.release_schema = SCHEMA_RELEASE(release_schema)
        self.release_array = ARRAY_RELEASE(release_array)

    def _tag(self, structure, name):
        key = len(self.names) + 1
        self.names[key] = name
        structure.private_data = key
        self.keep.append(structure)
        return structure

    def releases(self):
        return [entry[1] for entry in self.log if entry[0] == "release"]

    def schema(self, fmt, name=None, children=(), dictionary=None, n_children=None, children_null=False,
               tag="schema"):
        schema = ArrowSchema()
        schema.format = fmt if fmt is None or isinstance(fmt, bytes) else fmt.encode()
        schema.name = name if name is None or isinstance(name, bytes) else name.encode()
        schema.flags = 2
        kids = (ctypes.POINTER(ArrowSchema) * max(len(children), 1))()
        for i, child in enumerate(children):
            kids[i] = ctypes.pointer(child) if child is not None else ctypes.POINTER(ArrowSchema)()
        self.keep.append(kids)
        schema.n_children = len(children) if n_children is None else n_children
        if not children_null and children:
            schema.children = ctypes.cast(kids, ctypes.POINTER(ctypes.POINTER(ArrowSchema)))
        if dictionary is not None:
            schema.dictionary = ctypes.pointer(dictionary)
        schema.release = address(self.release_schema)
        return self._tag(schema, tag)

    def array(self, length, buffers, children=(), offset=0, dictionary=None, n_buffers=None, n_children=None,
              buffers_null=False, children_null=False, tag="array"):
        array = ArrowArray()
        array.length = length
        array.offset = offset
        pointers = (ctypes.c_void_p * max(len(buffers), 1))()
        for i, data in enumerate(buffers):
            if data is not None:
                held = ctypes.create_string_buffer(bytes(data), max(len(data), 1))
                self.keep.append(held)
                pointers[i] = ctypes.addressof(held)
        self.keep.append(pointers)
        array.n_buffers = len(buffers) if n_buffers is None else n_buffers
        if not buffers_null:
            array.buffers = ctypes.cast(pointers, ctypes.POINTER(ctypes.c_void_p))
        kids = (ctypes.POINTER(ArrowArray) * max(len(children), 1))()
        for i, child in enumerate(children):
            kids[i] = ctypes.pointer(child) if child is not None else ctypes.POINTER(ArrowArray)()
        self.keep.append(kids)
        array.n_children = len(children) if n_children is None else n_children
        if not children_null and children:
            array.children = ctypes.cast(kids, ctypes.POINTER(ctypes.POINTER(ArrowArray)))
        if dictionary is not None:
            array.dictionary = ctypes.pointer(dictionary)
        array.release = address(self.release_array)
        return self._tag(array, tag)

    def pair(self, schema, array):
        """An object with only __arrow_c_array__, handing out the two structures in capsules."""
        producer = self

        class Pair:
            def __arrow_c_array__(self):
                return producer.capsule(schema, b"arrow_schema"), producer.capsule(array, b"arrow_array")

        return Pair()

    def capsule(self, structure, name):
        self.keep.append(name)
        return PyCapsule_New(ctypes.addressof(structure), name, None)

    def stream(self, schema, batches, fail_at=None, last_error=b"producer failed", schema_fails=False,
               with_get_last_error=True, missing=()):
        """A stream handing out `schema` and then the batches; get_next fails (returns 5) at batch
        index `fail_at`. Its calls are logged as ("get_schema",), ("get_next",), ("get_last_error",)."""
        state = {"next": 0}
        error_text = None if last_error is None else ctypes.create_string_buffer(last_error)
        self.keep.append(error_text)

        def get_schema(stream_pointer, out):
            self.log.append(("get_schema",))
            if schema_fails:
                return 5
            ctypes.memmove(out, ctypes.addressof(schema), ctypes.sizeof(ArrowSchema))
            return 0

        def get_next(stream_pointer, out):
            self.log.append(("get_next",))
            index = state["next"]
            state["next"] += 1
            if fail_at is not None and index == fail_at:
                return 5
            if index >= len(batches):
                ctypes.memset(out, 0, ctypes.sizeof(ArrowArray))
                return 0
            ctypes.memmove(out, ctypes.addressof(batches[index]), ctypes.sizeof(ArrowArray))
            return 0

        def get_last_error(stream_pointer):
            self.log.append(("get_last_error",))
            return None if error_text is None else ctypes.addressof(error_text)

        def release(stream_pointer):
            self.log.append(("release", "stream"))
            stream_pointer.contents.release = None

        callbacks = [GET_SCHEMA(get_schema), GET_NEXT(get_next), GET_LAST_ERROR(get_last_error),
                     STREAM_RELEASE(release)]
        self.keep.extend(callbacks)
        stream = ArrowArrayStream()
        stream.get_schema = None if "get_schema" in missing else address(callbacks[0])
        stream.get_next = None if "get_next" in missing else address(callbacks[1])
        stream.get_last_error = address(callbacks[2]) if with_get_last_error else None
        stream.release = address(callbacks[3])
        self.keep.append(stream)
        producer = self

        class Stream:
            def __arrow_c_stream__(self):
                return producer.capsule(stream, b"arrow_array_stream")

        return Stream()


# Readers of exported structures.

def take_stream(capsule):
    """Moves the stream out of its capsule, as a consumer does; returns the structure."""
    pointer = PyCapsule_GetPointer(capsule, b"arrow_array_stream")
    stream = ArrowArrayStream()
    ctypes.memmove(ctypes.addressof(stream), pointer, ctypes.sizeof(ArrowArrayStream))
    ArrowArrayStream.from_address(pointer).release = None
    return stream


def call_get_schema(stream):
    out = ArrowSchema()
    code = GET_SCHEMA(stream.get_schema)(ctypes.pointer(stream), ctypes.pointer(out))
    return code, out


def call_get_next(stream):
    out = ArrowArray()
    code = GET_NEXT(stream.get_next)(ctypes.pointer(stream), ctypes.pointer(out))
    return code, out


def last_error(stream):
    text = GET_LAST_ERROR(stream.get_last_error)(ctypes.pointer(stream))
    return None if text is None else ctypes.string_at(text).decode()


def release(structure):
    kinds = {ArrowSchema: SCHEMA_RELEASE, ArrowArray: ARRAY_RELEASE, ArrowArrayStream: STREAM_RELEASE}
    if structure.release:
        kinds[type(structure)](structure.release)(ctypes.pointer(structure))


def buffer_bytes(array, index, size):
    pointer = array.buffers[index]
    return None if pointer is None else ctypes.string_at(pointer, size)
