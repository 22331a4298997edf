/*
 * Builds the light theme from a derived colour table in the Qt resources and from brand colours,
 * type sizes and control measures written here. The kRoles and kStyles tables pair names with
 * members for loading and lookup. light() installs the font fallback, copies the cached scheme,
 * lays the brand roles over it, then fills in type and shapes. AppTheme keeps the result in
 * m_theme and answers lineHeight() and scheme() from it.
 */
#include "app_theme.h"

#include "control_accessible.h"
#include "icon_image_provider.h"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <mutex>
#include <stdexcept>

namespace merlon {

namespace {

constexpr auto kSchemeResource = ":/merlon/theme/scheme_tonal_spot_light.json";

#define MERLON_ROLE(name) ColorScheme::Role{#name, &ColorScheme::name}
// A role missing from this list is neither read from the colour table nor found by role() or
// scheme(). A role added here must also be in the resource, or loading throws.
const std::array kRoles{
    MERLON_ROLE(primary), MERLON_ROLE(onPrimary), MERLON_ROLE(primaryContainer),
    MERLON_ROLE(onPrimaryContainer), MERLON_ROLE(primaryFixed), MERLON_ROLE(primaryFixedDim),
    MERLON_ROLE(onPrimaryFixed), MERLON_ROLE(onPrimaryFixedVariant),
    MERLON_ROLE(secondary), MERLON_ROLE(onSecondary), MERLON_ROLE(secondaryContainer),
    MERLON_ROLE(onSecondaryContainer), MERLON_ROLE(secondaryFixed), MERLON_ROLE(secondaryFixedDim),
    MERLON_ROLE(onSecondaryFixed), MERLON_ROLE(onSecondaryFixedVariant),
    MERLON_ROLE(tertiary), MERLON_ROLE(onTertiary), MERLON_ROLE(tertiaryContainer),
    MERLON_ROLE(onTertiaryContainer), MERLON_ROLE(tertiaryFixed), MERLON_ROLE(tertiaryFixedDim),
    MERLON_ROLE(onTertiaryFixed), MERLON_ROLE(onTertiaryFixedVariant),
    MERLON_ROLE(error), MERLON_ROLE(onError), MERLON_ROLE(errorContainer),
    MERLON_ROLE(onErrorContainer),
    MERLON_ROLE(background), MERLON_ROLE(onBackground),
    MERLON_ROLE(surface), MERLON_ROLE(onSurface), MERLON_ROLE(surfaceVariant),
    MERLON_ROLE(onSurfaceVariant), MERLON_ROLE(surfaceDim), MERLON_ROLE(surfaceBright),
    MERLON_ROLE(surfaceContainerLowest), MERLON_ROLE(surfaceContainerLow),
    MERLON_ROLE(surfaceContainer), MERLON_ROLE(surfaceContainerHigh),
    MERLON_ROLE(surfaceContainerHighest),
    MERLON_ROLE(inverseSurface), MERLON_ROLE(inverseOnSurface), MERLON_ROLE(inversePrimary),
    MERLON_ROLE(outline), MERLON_ROLE(outlineVariant), MERLON_ROLE(shadow), MERLON_ROLE(scrim),
    MERLON_ROLE(surfaceTint),
};
#undef MERLON_ROLE

#define MERLON_STYLE(name) TextTheme::Style{#name, &TextTheme::name}
const std::array kStyles{
    MERLON_STYLE(displayLarge), MERLON_STYLE(displayMedium), MERLON_STYLE(displaySmall),
    MERLON_STYLE(headlineLarge), MERLON_STYLE(headlineMedium), MERLON_STYLE(headlineSmall),
    MERLON_STYLE(titleLarge), MERLON_STYLE(titleMedium), MERLON_STYLE(titleSmall),
    MERLON_STYLE(bodyLarge), MERLON_STYLE(bodyMedium), MERLON_STYLE(bodySmall),
    MERLON_STYLE(labelLarge), MERLON_STYLE(labelMedium), MERLON_STYLE(labelSmall),
};
#undef MERLON_STYLE

const QString kFontFamily = QStringLiteral("Avenir Next");
const QString kFallbackFontFamily = QStringLiteral("Roboto");
const QColor kText{0xFF17120Du};

// The family the styles name: "Avenir Next" where it is installed, else its fallback, decided
// once. Naming a family that is not installed is not free: for every style Qt first misses it,
// then asks fontconfig for a sorted list of stand-ins before it reaches the substitute.
const QString &typeFamily()
{
    // The first call settles the answer for the process. Without a QGuiApplication the font
    // database can't be asked, so a first call that early fixes the preferred name for good.
    static const QString family = [] {
        if (!qGuiApp)
            return kFontFamily;
        const QStringList installed = QFontDatabase::families();
        // The fallback is chosen only when it is installed and the preferred family is not. With
        // neither installed the preferred name stays, and font substitution is left to resolve it.
        if (installed.contains(kFontFamily, Qt::CaseInsensitive) ||
            !installed.contains(kFallbackFontFamily, Qt::CaseInsensitive))
            return kFontFamily;
        return kFallbackFontFamily;
    }();
    return family;
}

TextStyle makeStyle(int pixelSize, int weight, qreal lineHeight, qreal letterSpacing)
{
    QFont font(typeFamily());
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    // Absolute spacing counts in pixels, so 0.5 widens each gap by half a pixel.
    font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return TextStyle{font, lineHeight, kText};
}

// The Material 3 type scale: size, weight, line height and tracking of each style.
TextTheme materialTypeScale()
{
    TextTheme t;
    t.displayLarge = makeStyle(57, 400, 64, -0.25);
    t.displayMedium = makeStyle(45, 400, 52, 0);
    t.displaySmall = makeStyle(36, 400, 44, 0);
    t.headlineLarge = makeStyle(32, 400, 40, 0);
    t.headlineMedium = makeStyle(28, 400, 36, 0);
    t.headlineSmall = makeStyle(24, 400, 32, 0);
    t.titleLarge = makeStyle(22, 400, 28, 0);
    t.titleMedium = makeStyle(16, 500, 24, 0.15);
    t.titleSmall = makeStyle(14, 500, 20, 0.1);
    t.bodyLarge = makeStyle(16, 400, 24, 0.5);
    t.bodyMedium = makeStyle(14, 400, 20, 0.25);
    t.bodySmall = makeStyle(12, 400, 16, 0.4);
    t.labelLarge = makeStyle(14, 500, 20, 0.1);
    t.labelMedium = makeStyle(12, 500, 16, 0.5);
    t.labelSmall = makeStyle(11, 500, 16, 0.5);
    return t;
}

ColorScheme loadDerivedScheme()
{
    QFile file(QString::fromLatin1(kSchemeResource));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("the colour scheme table is missing from the resources");
    // Malformed JSON gives an empty object here rather than an error, so it surfaces below as the
    // first role, primary, being missing. Keys that kRoles doesn't name are ignored.
    const QJsonObject roles = QJsonDocument::fromJson(file.readAll()).object().value(u"roles").toObject();
    ColorScheme scheme;
    for (const auto &role : kRoles) {
        const QColor colour = QColor::fromString(roles.value(QLatin1String(role.name)).toString());
        if (!colour.isValid())
            throw std::runtime_error(std::string("the colour scheme table lacks the role ") + role.name);
        scheme.*role.member = colour;
    }
    return scheme;
}

} // namespace

std::span<const ColorScheme::Role> ColorScheme::roles() { return kRoles; }

QColor ColorScheme::role(const QString &name) const
{
    for (const auto &r : kRoles) {
        if (name == QLatin1String(r.name))
            return this->*r.member;
    }
    return {};
}

std::span<const TextTheme::Style> TextTheme::styles() { return kStyles; }

// The pointer leads into this TextTheme and must not outlive it. An unknown name, or one in
// different case, gives nullptr, which lineHeight() turns into 0.
const TextStyle *TextTheme::style(const QString &name) const
{
    for (const auto &s : kStyles) {
        if (name == QLatin1String(s.name))
            return &(this->*s.member);
    }
    return nullptr;
}

ColorScheme derivedColorScheme()
{
    // Loaded on the first call and cached; if loading throws, the next call tries again. Callers
    // get a copy, so light() can overwrite roles without touching the cache.
    static const ColorScheme scheme = loadDerivedScheme();
    return scheme;
}

void AppTheme::installFontFallback()
{
    // The block runs once per process, so the QGuiApplication must exist by the first call if the
    // default font is to change.
    static std::once_flag once;
    std::call_once(once, [] {
        QFont::insertSubstitution(kFontFamily, kFallbackFontFamily);
        // Text that sets no style of its own (a control's default font) is in the same family,
        // at the size the platform chose, rather than in whatever family it names by default.
        if (qGuiApp) {
            QFont font = QGuiApplication::font();
            font.setFamily(typeFamily());
            QGuiApplication::setFont(font);
        }
    });
}

ThemeData AppTheme::light()
{
    installFontFallback();

    ThemeData theme;
    // The seed is only recorded: the derived roles come from the resource, so a new value here
    // changes none of them.
    theme.seed = QColor(0xFFFF7A00u);

    // The brand's fixed roles over the derived scheme.
    ColorScheme &c = theme.colors;
    // This replaces the whole scheme, so it must come before the brand values. Roles not set
    // below, such as primaryContainer, keep the table's colours.
    c = derivedColorScheme();
    c.primary = QColor(0xFFFF7A00u);
    c.onPrimary = QColor(0xFFFFFFFFu);
    c.secondary = QColor(0xFFB94700u);
    c.onSecondary = QColor(0xFFFFFFFFu);
    c.error = QColor(0xFFE4553Fu);
    c.outline = QColor(0xFFFFD4ADu);
    c.surface = QColor(0xFFFFFFFFu);
    c.onSurface = QColor(0xFF17120Du);
    c.background = QColor(0xFFFFF7EFu);

    theme.pageBackground = QColor(0xFFFFF7EFu);
    theme.text = kText;
    theme.fieldLabel = QColor(0xFF6D6258u);
    // These are the two names as written, not the choice typeFamily() made: with only Roboto
    // installed the styles name Roboto while fontFamily still says Avenir Next.
    theme.fontFamily = kFontFamily;
    theme.fallbackFontFamily = kFallbackFontFamily;
    theme.textTheme = materialTypeScale();

    theme.cornerRadius = 8;
    theme.fieldBorderWidth = 1.0;
    theme.fieldFocusedBorderWidth = 1.6;
    theme.outlinedButtonBorderWidth = 1.0;
    theme.buttonMinWidth = 64;
    theme.buttonMinHeight = 48;
    // Needs textTheme filled in first. The weight goes from 500 to 600 on the copy alone, so
    // labelLarge itself stays at 500.
    theme.buttonText = theme.textTheme.labelLarge;
    theme.buttonText.font.setWeight(QFont::DemiBold);
    return theme;
}

// light() runs before the body, so a missing or incomplete colour table throws out of the
// constructor.
AppTheme::AppTheme(QObject *parent) : QObject(parent), m_theme(light())
{
    // The theme's controls report their busy and disabled states to screen readers; the QML
    // singleton is created once a window exists, after Qt Quick's own factory.
    installControlAccessibility();
}

void AppTheme::installImageProvider(QQmlEngine *engine)
{
    // The engine owns the provider once added. The check keeps repeated calls from replacing the
    // one in use, and a null engine is ignored.
    if (engine && !engine->imageProvider(QLatin1String(IconImageProvider::providerId)))
        engine->addImageProvider(QLatin1String(IconImageProvider::providerId), new IconImageProvider);
}

QString AppTheme::iconUrl(const QString &name, const QColor &colour) const
{
    // Registered before the URL is handed out, so the image request finds its provider. Without a
    // QML engine the URL is still returned.
    installImageProvider(qmlEngine(this));
    return IconImageProvider::url(name, colour);
}

qreal AppTheme::lineHeight(const QString &style) const
{
    const TextStyle *s = m_theme.textTheme.style(style);
    return s ? s->lineHeight : 0;
}

QVariantMap AppTheme::scheme() const
{
    QVariantMap map;
    for (const auto &role : ColorScheme::roles())
        map.insert(QLatin1String(role.name), m_theme.colors.*role.member);
    return map;
}

} // namespace merlon
