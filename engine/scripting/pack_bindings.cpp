// The pack parameter classes and the stage targets of tgrx_core.
//
// PackStrategyParams and PackParams are values; StageParams and the targets
// are handle classes shared with the stages that hold them. Every validated
// setter raises RuntimeError "Invalid value" outside its range and keeps the
// old value. A target's box iterator holds the target and reads box by box,
// so a target that grows during the loop is never read out of bounds.

#include "engine/scripting/bindings.hpp"
#include "island/iparam_descriptor.hpp"
#include "pack/pack_params.hpp"
#include "pack/pack_strategy_params.hpp"
#include "pack/stage_params.hpp"
#include "pack/stage_target.hpp"

#include <cstddef>
#include <cstdint>

namespace tgrx_core
{

namespace bp = boost::python;

namespace
{

using DescriptorPolicyT = bp::return_value_policy<bp::reference_existing_object>;

// Descriptors belong to the packer's registries, which outlive the script.
IParamDescriptorT<int> const* rotationStepIParamDesc(PackParamsT const& params)
{
    return params.getRotationStepIParamDesc();
}

IParamDescriptorT<int> const* fixedScaleIParamDesc(PackParamsT const& params)
{
    return params.getFixedScaleIParamDesc();
}

// The boxes of a target in index order.
class TargetBoxIteratorT
{
public:
    explicit TargetBoxIteratorT(PyWrapperT<StageTargetT> target) : m_Target(std::move(target)) {}

    BoxT next()
    {
        // The size is read at every step: a standard target may grow.
        if (m_Next >= m_Target->size())
            bp::objects::stop_iteration_error();
        BoxT const box =
            m_Target->boxAt(StageTargetIteratorT(m_Target.get(), static_cast<std::uint32_t>(m_Next)));
        ++m_Next;
        return box;
    }

private:
    PyWrapperT<StageTargetT> m_Target;
    std::size_t m_Next = 0;
};

TargetBoxIteratorT iterateTarget(PyWrapperT<StageTargetT> const& target)
{
    return TargetBoxIteratorT(target);
}

std::size_t targetSize(StageTargetT const& target)
{
    return target.size();
}

bool targetIntersects(StageTargetT const& target, StageTargetT const& other)
{
    return target.intersects(other);
}

BoxT targetBbox(StageTargetT const& target)
{
    return target.bbox();
}

PolygonArrayT const& targetPolyArray(StageTargetT const& target)
{
    return target.toPolyArray();
}

} // namespace

void defineParamClasses()
{
    bp::class_<PackStrategyParamsT>("PackStrategyParams")
        .add_property("strategy", &PackStrategyParamsT::getStrategy, &PackStrategyParamsT::setStrategy)
        .add_property("start_corner", &PackStrategyParamsT::getStartCorner,
                      &PackStrategyParamsT::setStartCorner);

    bp::class_<PackParamsT>("PackParams")
        .add_property("precision", &PackParamsT::getPrecision, &PackParamsT::setPrecision)
        .add_property("margin", &PackParamsT::getMargin, &PackParamsT::setMargin)
        .add_property("rotation_step_iparam_desc",
                      bp::make_function(&rotationStepIParamDesc, DescriptorPolicyT()),
                      &PackParamsT::setRotationStepIParamDesc)
        .add_property("fixed_scale_iparam_desc",
                      bp::make_function(&fixedScaleIParamDesc, DescriptorPolicyT()),
                      &PackParamsT::setFixedScaleIParamDesc);

    using S = StageParamsT;
    bp::class_<S, PyWrapperT<S>, boost::noncopyable>("StageParams", bp::no_init)
        .def("__init__", bp::make_constructor(&newHandle<StageParamsT>))
        .add_property("pixel_perfect_align_enabled", &S::getPixelPerfectAlignEnabled)
        .add_property("scale_mode", &S::getScaleMode, &S::setScaleMode)
        .add_property("rotation_enable", &S::getRotationEnable, &S::setRotationEnable)
        .add_property("pre_rotation_disable", &S::getPreRotationDisable, &S::setPreRotationDisable)
        .add_property("rotation_step", &S::getRotationStep, &S::setRotationStep)
        .add_property("flipping_enable", &S::getFlippingEnable, &S::setFlippingEnable)
        .add_property("pixel_margin", &S::getPixelMargin, &S::setPixelMargin)
        .add_property("extra_pixel_margin_to_others", &S::getExtraPixelMarginToOthers,
                      &S::setExtraPixelMarginToOthers)
        .add_property("pixel_border_margin_enable", &S::getPixelBorderMarginEnable,
                      &S::setPixelBorderMarginEnable)
        .add_property("pixel_border_margin", &S::getPixelBorderMargin, &S::setPixelBorderMargin)
        .add_property("pixel_margin_tex_size", &S::getPixelMarginTexSize, &S::setPixelMarginTexSize)
        .add_property("pixel_perfect_align", &S::getPixelPerfectAlign, &S::setPixelPerfectAlign)
        .add_property("pixel_perfect_align_target", &S::getPixelPerfectAlignTarget,
                      &S::setPixelPerfectAlignTarget)
        .add_property("groups_together", &S::getGroupsTogether, &S::setGroupsTogether)
        .add_property("grouping_compactness", &S::getGroupingCompactness, &S::setGroupingCompactness)
        .add_property("pack_to_single_box", &S::getPackToSingleBox, &S::setPackToSingleBox)
        // By value both ways: changing the copy read here changes nothing.
        .add_property("pack_strategy", &S::getPackStrategy, &S::setPackStrategy)
        .add_property("tile_filling_method", &S::getTileFillingMethod, &S::setTileFillingMethod);
}

void defineTargetClasses()
{
    defineIteratorClass<TargetBoxIteratorT>("StageTargetIterator");

    bp::class_<StageTargetT, PyWrapperT<StageTargetT>, boost::noncopyable>("StageTarget", bp::no_init)
        .def("intersects", &targetIntersects)
        .def("__len__", &targetSize)
        .def("__iter__", &iterateTarget)
        .def("bbox", &targetBbox)
        .def("to_poly_array", &targetPolyArray, bp::return_internal_reference<1>());

    bp::class_<StdStageTargetT, PyWrapperT<StdStageTargetT>, bp::bases<StageTargetT>, boost::noncopyable>(
        "StdStageTarget", bp::no_init)
        .def("__init__", bp::make_constructor(&newHandle<StdStageTargetT>))
        .def("append", &StdStageTargetT::append);
    bp::implicitly_convertible<PyWrapperT<StdStageTargetT>, PyWrapperT<StageTargetT>>();

    bp::class_<InfStageTargetT, PyWrapperT<InfStageTargetT>, bp::bases<StageTargetT>, boost::noncopyable>(
        "InfStageTarget", bp::no_init)
        .def("__init__",
             bp::make_constructor(&newHandle<InfStageTargetT, BoxT const&, std::int32_t, std::int32_t>));
    bp::implicitly_convertible<PyWrapperT<InfStageTargetT>, PyWrapperT<StageTargetT>>();
}

} // namespace tgrx_core
