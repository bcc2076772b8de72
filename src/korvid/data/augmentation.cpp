// korvid.data.augmentation: seeded quantum-style perturbations, classical image transforms
// through albumentations, their hybrid, pipelines of augmentation objects and a factory.
#include <string>
#include <vector>

#include "kv/kv.h"

// Load-time imports: no other Korvid module.

namespace {

// Each define function below stores its built class here, and hybrid_init and create_augmentation
// read them when Python calls in. They are empty until KV_MODULE has run, so neither may be called
// earlier.
kv::Kept quantum_cls, classical_cls, hybrid_cls;
kv::Logger logger;

// Interned-style attribute and method names shared by all methods. Two pairs differ by just an
// underscore: phase_shift_range and amplitude_noise hold settings, while _phase_shift and
// _amplitude_noise are the steps quantum_apply calls.
kv::Name s_phase_shift_range{"phase_shift_range"}, s_amplitude_noise{"amplitude_noise"},
    s_rotation_range{"rotation_range"}, s_probability{"probability"}, s_rng{"rng"}, s_copy{"copy"},
    s_random_sample{"random_sample"}, s_uniform{"uniform"}, s_normal{"normal"}, s_shape{"shape"}, s_ndim{"ndim"},
    s_phase_shift{"_phase_shift"}, s_amplitude_noise_step{"_amplitude_noise"}, s_random_rotation{"_random_rotation"},
    s_transforms{"transforms"}, s_config{"albumentations_config"}, s_pipeline{"pipeline"},
    s_available{"albumentations_available"}, s_build_pipeline{"_build_pipeline"}, s_apply{"apply"}, s_max{"max"},
    s_dtype{"dtype"}, s_astype{"astype"}, s_image{"image"}, s_compose{"Compose"}, s_classical_first{"apply_classical_first"},
    s_classical_aug{"classical_aug"}, s_quantum_aug{"quantum_aug"}, s_augmentations{"augmentations"};
// The names label the trailing arguments of a kv::call: in l2_rows_normalised the rows stay
// positional, 1 becomes axis and true becomes keepdims. Their order must match the argument order
// at the call.
kv::Keywords kw_axis_keepdims{"axis", "keepdims"}, kw_image{"image"}, kw_transforms_probability{"transforms", "probability"};

double real_attr(py::handle self, py::handle name) { return kv::as_f64(py::getattr(self, name)); }
long long ndim_of(py::handle a) { return kv::as_i64(py::getattr(a, s_ndim)); }

// ---------------------------------------------------------------- QuantumAugmentation

constexpr const char* kQuantumInitialized =
    "Initialized QuantumAugmentation: phase_shift={!r}, amplitude_noise={!r}, rotation={!r}";

// Settings live as Python attributes and are read again on each call, so a change made after
// construction takes effect at the next apply.
void quantum_init(kv::Call& c) {
  py::object self = c.self();
  py::setattr(self, s_phase_shift_range, c["phase_shift_range"]);
  py::setattr(self, s_amplitude_noise, c["amplitude_noise"]);
  py::setattr(self, s_rotation_range, c["rotation_range"]);
  py::setattr(self, s_probability, c["probability"]);
  // One generator serves the gates and the noise of this object, so a result depends on the seed
  // and on every earlier draw: two apply calls on the same data normally differ. A seed of None
  // makes numpy pick an unpredictable one.
  py::setattr(self, s_rng, kv::numpy().attr("random").attr("RandomState")(c["random_seed"]));
  logger.info(kv::sformat(kQuantumInitialized, c["phase_shift_range"], c["amplitude_noise"], c["rotation_range"]));
}

// Runs up to three perturbations, each behind its own draw. With probability 0.5 and gate draws of
// 0.31, 0.72 and 0.05, the phase shift and the rotation run and the amplitude noise is skipped.
py::object quantum_apply(kv::Call& c) {
  py::object self = c.self();
  // The copy is also the result when no gate opens, so the caller gets a separate object then too.
  py::object augmented = kv::call_method(c["data"], s_copy);
  py::object rng = py::getattr(self, s_rng);
  py::object p = py::getattr(self, s_probability);
  // random_sample lies in [0, 1), so with the strict comparison a probability of 0 runs no step
  // and 1 runs all three. The steps draw from the same generator between the gates; reordering
  // them changes seeded results. Calling them by name lets a Python subclass override one.
  for (const kv::Name* step : {&s_phase_shift, &s_amplitude_noise_step, &s_random_rotation})
    if (kv::compare(kv::call_method(rng, s_random_sample), p, Py_LT)) augmented = kv::call_method(self, *step, augmented);
  return augmented;
}

// Draws one phase per element from [-r, r) and applies it according to the data's type: a rotation
// in the complex plane for complex data, a plain offset for real data.
py::object phase_shift(kv::Call& c) {
  py::object self = c.self(), data = c["data"];
  double r = real_attr(self, s_phase_shift_range);
  py::object phases = kv::call_method(py::getattr(self, s_rng), s_uniform, -r, r, py::getattr(data, s_shape));
  if (kv::is_true(kv::numpy().attr("iscomplexobj")(data))) {
    // a complex from its parts: no toolkit form, and pybind11's caster would bring in pybind11.h
    static const kv::Kept i{kv::complex_number({0.0, 1.0})};
    // The factors have modulus 1, so magnitudes are kept and only the angle moves: 1+0j with phase
    // 0.1 becomes about 0.995+0.0998j.
    py::object factors = kv::numpy().attr("exp")(i.get() * phases);
    return data * factors;
  }
  return data + phases;  // on real data the phases are additive noise
}

// Scales each row to length 1: [3, 4] has norm 5 and becomes [0.6, 0.8]. A zero row gets the
// divisor 1 and stays zero; dividing by its real norm would give NaN.
py::object l2_rows_normalised(py::handle rows) {
  // keepdims leaves the norms with shape (n, 1), so each divides its own row. With shape (n,)
  // numpy would line them up with the columns instead.
  py::object norms = kv::call(kv::numpy().attr("linalg").attr("norm"), kw_axis_keepdims, rows, 1, true);
  // norms == 0 as numpy's mask
  norms[kv::compared(norms, py::int_(0), Py_EQ)] = 1;
  return rows / norms;
}

// Adds Gaussian noise with mean 0 and the amplitude_noise attribute as standard deviation. The
// noise is real, so complex input changes in its real part before any scaling.
py::object amplitude_noise(kv::Call& c) {
  py::object self = c.self(), data = c["data"];
  py::object noise = kv::call_method(py::getattr(self, s_rng), s_normal, 0, real_attr(self, s_amplitude_noise),
                                     py::getattr(data, s_shape));
  py::object noisy = data + noise;
  // Two-dimensional data is treated as one vector per row and loses its original scale: a row near
  // [3, 4] comes back near [0.6, 0.8]. Other shapes keep the noisy values as they are.
  return ndim_of(data) == 2 ? l2_rows_normalised(noisy) : noisy;
}

// The equivalent of a[:, j], which for a numpy array is a view and not a copy; random_rotation
// depends on which array it is taken from.
py::object column(py::handle a, int j) {
  py::object all = py::slice();
  return py::object(a[py::make_tuple(all, j)]);
}

void set_column(py::handle a, int j, py::handle value) {
  py::object all = py::slice();
  a[py::make_tuple(all, j)] = value;
}

// Turns the first two columns as a point (x, y), with a separate angle for each row; further
// columns stay unchanged. The row (1, 0) with angle 0.1 becomes about (0.995, 0.0998).
py::object random_rotation(kv::Call& c) {
  py::object self = c.self(), data = c["data"];
  double r = real_attr(self, s_rotation_range);
  py::tuple shape = py::tuple(py::getattr(data, s_shape));
  // The angles are drawn before the shape check, so the generator advances even when the data is
  // returned unrotated. Moving the draw below the check would shift later seeded numbers.
  py::object angles = kv::call_method(py::getattr(self, s_rng), s_uniform, -r, r, shape[0]);
  if (shape.size() != 2 || kv::as_i64(shape[1]) < 2) return data;
  py::object rotated = kv::call_method(data, s_copy);
  // x and y are views of data while the writes go to rotated. Were they views of rotated, writing
  // column 0 would change x before column 1 is computed from it.
  py::object x = column(data, 0), y = column(data, 1);
  py::object cos = kv::numpy().attr("cos")(angles), sin = kv::numpy().attr("sin")(angles);
  set_column(rotated, 0, cos * x - sin * y);
  set_column(rotated, 1, sin * x + cos * y);
  return rotated;
}

// The underscore methods have to be registered too, because quantum_apply looks them up on the
// object by name.
void define_QuantumAugmentation(kv::Module& mod) {
  quantum_cls = mod.class_("QuantumAugmentation")
                    .doc("Seeded quantum-style perturbations: phase shift, amplitude noise, rotation of two features.")
                    .def("__init__(self, phase_shift_range: float = 0.1, amplitude_noise: float = 0.01, "
                         "rotation_range: float = 0.1, probability: float = 0.5, random_seed: int | None = None)",
                         quantum_init)
                    .def("apply(self, data)", quantum_apply)
                    .def("_phase_shift(self, data)", phase_shift)
                    .def("_amplitude_noise(self, data)", amplitude_noise)
                    .def("_random_rotation(self, data)", random_rotation)
                    .build();
}

// ---------------------------------------------------------------- ClassicalAugmentation

py::dict default_transforms() {
  // This table becomes the class attribute DEFAULT_TRANSFORMS. Pipelines built from short names
  // take their limits from named_transform and p from the object's probability, so editing an
  // entry here does not alter them.
  py::dict t;
  auto entry = [&](const char* name, std::initializer_list<std::pair<const char*, py::object>> params) {
    py::dict d;
    for (auto& [k, v] : params) d[k] = v;
    t[name] = d;
  };
  entry("horizontal_flip", {{"p", py::float_(0.5)}});
  entry("vertical_flip", {{"p", py::float_(0.3)}});
  entry("rotate", {{"limit", py::int_(15)}, {"p", py::float_(0.5)}});
  entry("brightness", {{"limit", py::float_(0.2)}, {"p", py::float_(0.5)}});
  entry("contrast", {{"limit", py::float_(0.2)}, {"p", py::float_(0.5)}});
  entry("gaussian_noise", {{"var_limit", py::make_tuple(10, 50)}, {"p", py::float_(0.3)}});
  entry("blur", {{"blur_limit", py::int_(3)}, {"p", py::float_(0.3)}});
  return t;
}

// The library transform a short name makes, with the library's 2.x classes: brightness and
// contrast are RandomBrightnessContrast with the other limit 0, and the noise variance 10 to 50
// on 0-255 images is a standard deviation of sqrt(10)/255 to sqrt(50)/255 of the maximum.
py::object named_transform(py::handle A, const std::string& name, double p) {
  // p is common to every transform, so it goes in first and the branches add only their own
  // limits. For the noise, the range works out at about 0.0124 to 0.0277.
  py::dict kw;
  kw["p"] = p;
  const char* cls = nullptr;
  if (name == "horizontal_flip") cls = "HorizontalFlip";
  else if (name == "vertical_flip") cls = "VerticalFlip";
  else if (name == "rotate") { cls = "Rotate"; kw["limit"] = 15; }
  else if (name == "brightness") { cls = "RandomBrightnessContrast"; kw["brightness_limit"] = 0.2; kw["contrast_limit"] = 0.0; }
  else if (name == "contrast") { cls = "RandomBrightnessContrast"; kw["brightness_limit"] = 0.0; kw["contrast_limit"] = 0.2; }
  else if (name == "gaussian_noise") { cls = "GaussNoise"; kw["std_range"] = py::make_tuple(std::sqrt(10.0) / 255.0, std::sqrt(50.0) / 255.0); }
  else if (name == "blur") { cls = "Blur"; kw["blur_limit"] = 3; }
  // An unknown name gives an empty object, not None; build_pipeline tests for that and leaves the
  // name out.
  if (!cls) return {};
  return kv::call_unpacked(py::getattr(A, cls), kw);
}

// Turns the settings into one composed callable, with A being the albumentations module. A
// non-empty albumentations_config takes precedence and the transforms list is then ignored; None
// or an empty dict falls through to the list.
void build_pipeline(kv::Call& c) {
  py::object self = c.self(), A = c["A"], config = py::getattr(self, s_config);
  py::list steps;
  if (kv::is_true(config)) {
    py::list entries = py::list(config.attr("items")());
    for (py::handle entry : kv::each(entries)) {
      // The key is a class name and the value its keyword arguments: {"HorizontalFlip": {"p":
      // 1.0}} becomes A.HorizontalFlip(p=1.0). The object's own probability plays no part on this
      // path.
      std::vector<py::object> pair = kv::unpack(entry, 2);
      py::object cls = kv::maybe_attr(A, pair[0]);
      if (!cls || !kv::is_true(cls)) continue;  // a class the library lacks is skipped
      // An entry that wants the class defaults must give an empty dict, since None raises a
      // TypeError.
      if (pair[1].is_none()) kv::type_error("argument after ** must be a mapping, not NoneType");
      py::dict kwargs =
          py::isinstance<py::dict>(pair[1]) ? py::reinterpret_borrow<py::dict>(pair[1]) : py::dict(pair[1]);
      steps.append(cls(**kwargs));
    }
  } else {
    py::list names = py::list(py::getattr(self, s_transforms));
    for (py::handle name : kv::each(names)) {
      // Entries that are not strings are passed over, as are unknown names: ["rotate", 7, "sepia"]
      // yields the single step Rotate.
      if (!py::isinstance<py::str>(name)) continue;
      py::object t = named_transform(A, kv::str(name), real_attr(self, s_probability));
      if (t) steps.append(t);
    }
  }
  // Compose is called even when no step was kept, so after a successful build the pipeline
  // attribute no longer holds the None set by classical_init.
  py::setattr(self, s_pipeline, kv::call_method(A, s_compose, steps));
}

constexpr const char* kClassicalInitialized = "Initialized ClassicalAugmentation with transforms: {!r}";

// None and an empty list both select the fallback of horizontal flip and rotation. A missing
// albumentations does not stop construction: the object is marked unavailable and its apply hands
// data back.
void classical_init(kv::Call& c) {
  py::object self = c.self(), transforms = c["transforms"];
  if (transforms.is_none() || py::len(transforms) == 0) {
    py::list fallback;
    fallback.append("horizontal_flip");
    fallback.append("rotate");
    transforms = fallback;
  }
  py::setattr(self, s_transforms, transforms);
  py::setattr(self, s_config, c["albumentations_config"]);
  py::setattr(self, s_probability, c["probability"]);
  // This must come before the build, which replaces it; set afterwards, it would discard the
  // finished pipeline.
  py::setattr(self, s_pipeline, py::none());
  try {
    py::object A = kv::import("albumentations");
    py::setattr(self, s_available, py::bool_(true));
    kv::call_method(self, s_build_pipeline, A);
  } catch (py::error_already_set& e) {
    // The try block spans import and build, so an ImportError from either marks the library
    // unavailable, even after the flag was set to true. Other errors, such as a rejected transform
    // argument, reach the caller.
    if (!e.matches(PyExc_ImportError)) throw;
    logger.warning("albumentations not available. Install with: pip install albumentations");
    py::setattr(self, s_available, py::bool_(false));
  }
  logger.info(kv::sformat(kClassicalInitialized, transforms));
}

// An image as the library takes it: 8-bit, scaled by 255 when it looks normalised; values are
// clipped to [0, 255] first so none wraps around in the cast.
py::object to_uint8(py::handle image) {
  static const kv::Kept uint8{kv::numpy().attr("uint8")};
  py::object img = py::reinterpret_borrow<py::object>(image);
  // The range is tested before the dtype, so an 8-bit mask of 0 and 1 is scaled as well, to 0 and
  // 255. An 8-bit image with maximum 200 is returned as is, and a float image with maximum 300 is
  // only clipped.
  if (kv::compare(kv::call_method(img, s_max), py::float_(1.0), Py_LE)) {
    img = img * py::int_(255);
  } else if (kv::equal(py::getattr(img, s_dtype), uint8)) {
    return img;
  }
  // The cast drops fractions: 0.5 scales to 127.5 and is stored as 127.
  return kv::call_method(kv::numpy().attr("clip")(img, 0, 255), s_astype, uint8);
}

// Treats the first axis of data as a batch and sends each image through the pipeline separately,
// so each gets its own random choices. Both early exits return the input object itself, with
// neither copy nor rescaling.
py::object classical_apply(kv::Call& c) {
  static const kv::Kept uint8{kv::numpy().attr("uint8")}, float32{kv::numpy().attr("float32")};
  py::object self = c.self(), data = c["data"];
  if (!kv::is_true(py::getattr(self, s_available))) {
    logger.warning("Albumentations not available, returning original data");
    return data;
  }
  py::object pipeline = py::getattr(self, s_pipeline);
  if (pipeline.is_none()) {
    logger.warning("Pipeline not built, returning original data");
    return data;
  }
  py::list out;
  for (py::handle image : data) {
    py::object result = kv::call(pipeline, kw_image, to_uint8(image));
    py::object augmented = result[s_image];
    // 8-bit results come back as float32 in [0, 1], even if the input ran from 0 to 255: a pixel
    // of 128 becomes about 0.502. A pipeline that yields another dtype is left as it produced it.
    if (kv::equal(py::getattr(augmented, s_dtype), uint8))
      augmented = kv::call_method(augmented, s_astype, float32) / py::float_(255.0);
    out.append(augmented);
  }
  return kv::numpy().attr("array")(out);
}

void define_ClassicalAugmentation(kv::Module& mod) {
  classical_cls =
      mod.class_("ClassicalAugmentation")
          .doc("Classical image transforms composed with albumentations.")
          .attr("DEFAULT_TRANSFORMS", default_transforms())
          .def("__init__(self, transforms: list | None = None, albumentations_config: dict | None = None, "
               "probability: float = 0.5)", classical_init)
          .def("_build_pipeline(self, A)", build_pipeline)
          .def("apply(self, data)", classical_apply)
          .build();
}

// ---------------------------------------------------------------- Hybrid, pipeline, factory

constexpr const char* kHybridInitialized = "Initialized HybridAugmentation: classical_first={}";

// Builds both stages up front. The quantum stage exists in every instance; the classical one is
// None when no transforms are given. An empty list thus means no classical stage here, whereas
// ClassicalAugmentation itself would choose its fallback.
void hybrid_init(kv::Call& c) {
  py::object self = c.self(), transforms = c["classical_transforms"], config = c["quantum_config"];
  bool classical_first = kv::is_true(c["apply_classical_first"]);
  py::setattr(self, s_classical_first, py::bool_(classical_first));
  py::setattr(self, s_classical_aug,
              !transforms.is_none() && py::len(transforms) > 0
                  ? kv::call(classical_cls, kw_transforms_probability, transforms, c["classical_probability"])
                  : py::none());
  py::dict kwargs;
  kwargs["probability"] = c["quantum_probability"];
  if (!config.is_none())
    for (auto item : kv::items(py::reinterpret_borrow<py::dict>(config))) {
      // probability is already filled from quantum_probability. Without this check a value in
      // quantum_config would silently replace it, so the clash raises a TypeError, as a repeated
      // keyword does in Python.
      if (kv::equal(item.first, "probability"))
        kv::type_error("QuantumAugmentation() got multiple values for keyword argument 'probability'");
      kwargs[item.first] = item.second;
    }
  py::setattr(self, s_quantum_aug, kv::call_unpacked(quantum_cls, kwargs));
  logger.info(kv::sformat(kHybridInitialized, py::bool_(classical_first)));
}

// The flag opens one of the two classical calls, so that stage runs at most once. Order affects
// values: with the quantum stage first, its output is clipped and rounded down to 8 bits by
// to_uint8. For image batches of three or more dimensions, the quantum stage neither normalises
// rows nor rotates.
py::object hybrid_apply(kv::Call& c) {
  py::object self = c.self(), data = c["data"];
  py::object classical = py::getattr(self, s_classical_aug);
  bool first = kv::is_true(py::getattr(self, s_classical_first));
  if (first && !classical.is_none()) data = kv::call_method(classical, s_apply, data);
  data = kv::call_method(py::getattr(self, s_quantum_aug), s_apply, data);
  if (!first && !classical.is_none()) data = kv::call_method(classical, s_apply, data);
  return data;
}

void define_HybridAugmentation(kv::Module& mod) {
  hybrid_cls = mod.class_("HybridAugmentation")
                   .doc("A classical image stage and a quantum-style stage, in a chosen order.")
                   .def("__init__(self, classical_transforms: list | None = None, quantum_config: dict | None = None, "
                        "apply_classical_first=True, classical_probability: float = 0.5, quantum_probability: float = 0.5)",
                        hybrid_init)
                   .def("apply(self, data)", hybrid_apply)
                   .build();
}

constexpr const char* kPipelineInitialized = "Initialized AugmentationPipeline with {} augmentations";

void define_AugmentationPipeline(kv::Module& mod) {
  mod.class_("AugmentationPipeline")
      .doc("Applies augmentation objects one after another.")
      .def("__init__(self, augmentations: list)", [](kv::Call& c) {
        py::setattr(c.self(), s_augmentations, c["augmentations"]);
        logger.info(kv::sformat(kPipelineInitialized, py::len(c["augmentations"])));
      })
      .def("apply(self, data)", [](kv::Call& c) {
        // The list is fetched once but its length is read on each pass, so items appended in place
        // during the run are applied too, while rebinding the attribute has no effect until the
        // next call. An empty list returns data itself. Items need only an apply method, so
        // pipelines can be nested.
        py::object data = c["data"], list = py::getattr(c.self(), s_augmentations);
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(list)); ++i)  // the list may grow meanwhile
          data = kv::call_method(py::reinterpret_borrow<py::sequence>(list)[static_cast<size_t>(i)], s_apply, data);
        return data;
      })
      .def("__call__(self, data)", [](kv::Call& c) { return kv::call_method(c.self(), s_apply, c["data"]); })
      .build();
}

constexpr const char* kUnsupportedKind = "Unsupported augmentation type: {}. Use 'quantum', 'classical', or 'hybrid'";

py::object create_augmentation(kv::Call& c) {
  std::string kind = c.str("augmentation_type");
  py::dict kwargs = c.kwargs();
  // The match is exact and case-sensitive, so "Quantum" is rejected with a ValueError; the empty
  // object marks that no class matched. The remaining keywords go to the class unchanged:
  // ("quantum", probability=0.2) builds QuantumAugmentation(probability=0.2).
  py::object cls = kind == "quantum" ? quantum_cls.get() : kind == "classical" ? classical_cls.get()
                 : kind == "hybrid" ? hybrid_cls.get() : py::object();
  if (!cls)
    kv::value_error(kv::sformat(kUnsupportedKind, kv::text(kind)));
  return kv::call_unpacked(cls, kwargs);
}

}  // namespace

KV_MODULE(mod) {
  mod.doc("Data augmentation: quantum-style perturbations, classical image transforms, hybrids and pipelines.");
  logger = mod.logger();
  // Called for its effect: numpy is fetched while the module loads. albumentations, being
  // optional, is imported when a ClassicalAugmentation is constructed.
  kv::numpy();
  define_QuantumAugmentation(mod);
  define_ClassicalAugmentation(mod);
  define_HybridAugmentation(mod);
  define_AugmentationPipeline(mod);
  mod.def("create_augmentation(augmentation_type: str = 'quantum', **kwargs)", create_augmentation,
          "A quantum, classical or hybrid augmentation object built from keyword arguments");
}
